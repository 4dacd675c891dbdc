// A whole session (identification, every prompt answered yes, both replacements) against a
// recorder whose answers come from the input. The first byte picks the recorder; then every
// driver call takes one control byte: 0 lets the simulated recorder answer, other values make the
// call fail or have the input give the result, the reply and its length, or the count of bytes a
// transfer moved (also more than was asked). When the input runs out the recorder answers.
//
// Besides crashes and sanitizer reports, these are findings:
// - a device left open at the end, or an exit code other than 0;
// - an erase of storage block 0 without a whole-block read that the host saw complete;
// - a SetSerialNumber carrying an empty serial number;
// - a firmware replacement after a boot-loader replacement that printed "Failed".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogue.h"
#include "link/driver_steps.h"
#include "link/records.h"
#include "protocol/command_set.h"
#include "protocol/storage.h"
#include "sim/recorder.h"
#include "sim/sim_run.h"
#include "tests/support/console_texts.h"
#include "tests/support/fake_host.h"
#include "tests/support/sample_images.h"

namespace {

std::unique_ptr<SimRecorder> gRecorder;
// The fuzzer's one run against the model, wired anew for each input.
SimRun gRun;

const uint8_t* gData = nullptr;
size_t gSize = 0;
size_t gPosition = 0;

// What the host has seen of the whole-block read announced last.
bool gBlockReadAnnounced = false;
uint64_t gBlockBytesSeen = 0;

uint8_t Take() {
  return gPosition < gSize ? gData[gPosition++] : 0;
}

uint32_t Take32() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | Take();
  return value;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

const DriverSteps& Sim() {
  return SimDriverSteps();
}

// A failure drawn from the input, any of the causes a driver reports.
DriverResult TakeFailure() {
  return static_cast<DriverResult>(1 + Take() % static_cast<uint8_t>(DriverResult::kOther));
}

DriverResult Result(bool ok) {
  return ok ? DriverResult::kOk : TakeFailure();
}

DriverResult FuzzOpen(const char* name, DriverHandle* handle) {
  if (Take() & 1) return TakeFailure();
  return Sim().open(name, handle);
}

DriverResult FuzzReadDescriptor(DriverHandle handle, uint8_t* descriptor) {
  const uint8_t control = Take();
  switch (control & 3) {
    case 0:
      return Sim().readDescriptor(handle, descriptor);
    case 1:
      return TakeFailure();
    case 2:
      for (uint32_t i = 0; i < kDescriptorSize; ++i) descriptor[i] = Take();
      return Result((control & 4) == 0);
    default: {
      const DriverResult ok = Sim().readDescriptor(handle, descriptor);
      descriptor[8 + (control >> 2) % 4] ^= 1;  // another device's ids
      return ok;
    }
  }
}

void WatchRequest(const uint8_t* block, const uint8_t* buffer, uint16_t length) {
  const uint8_t request = UnpackVendorRequestBlock(block).request;
  if (request == kStorageEraseBlock) {
    Check(gBlockReadAnnounced && gBlockBytesSeen >= kStorageBlockSize);
  }
  if (request == kSetSerialNumber) Check(buffer != nullptr && length > 0 && buffer[0] != 0);
  if (request == kStorageReadPages && buffer != nullptr && length == kStoragePageRequestSize) {
    const uint32_t count = (uint32_t{buffer[9]} << 24) | (uint32_t{buffer[10]} << 16) |
                           (uint32_t{buffer[11]} << 8) | buffer[12];
    gBlockReadAnnounced = count == kStoragePagesPerBlock;
    gBlockBytesSeen = 0;
  } else if (request != kStorageReadPages) {
    if (request != kStorageEraseBlock) gBlockReadAnnounced = false;
  }
}

DriverResult FuzzVendorRequest(DriverHandle handle, const uint8_t* block, uint8_t* buffer,
                               uint16_t length) {
  WatchRequest(block, buffer, length);
  const uint8_t control = Take();
  switch (control & 3) {
    case 0:
      return Sim().vendorRequest(handle, block, buffer, length);
    case 1:
      return TakeFailure();  // lost on the way: the recorder never sees it
    case 2: {  // the driver answers alone: result, reply length and bytes from the input
      const uint16_t count = static_cast<uint16_t>(Take() % (length + 1u));
      for (uint16_t i = 0; i < count && buffer != nullptr; ++i) buffer[i] = Take();
      return Result((control & 4) == 0);
    }
    default: {  // the recorder answers, but only part of the reply arrives, or the result flips
      std::vector<uint8_t> scratch(buffer, buffer + (buffer != nullptr ? length : 0));
      const bool ok = Succeeded(
          Sim().vendorRequest(handle, block, scratch.empty() ? nullptr : scratch.data(), length));
      const uint16_t count = static_cast<uint16_t>(Take() % (length + 1u));
      if (buffer != nullptr && UnpackVendorRequestBlock(block).direction == kDirectionIn)
        std::memcpy(buffer, scratch.data(), count);
      return Result((control & 4) != 0 ? !ok : ok);
    }
  }
}

DriverResult FuzzBulk(bool read, DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                      uint32_t length, uint32_t* done) {
  const uint8_t control = Take();
  bool ok = false;
  switch (control & 3) {
    case 0:
      ok = Succeeded(read ? Sim().bulkRead(handle, pipeBlock, buffer, length, done)
                          : Sim().bulkWrite(handle, pipeBlock, buffer, length, done));
      break;
    case 1:
      return TakeFailure();
    case 2: {  // the driver alone: any count, also more than asked; never past the buffer
      ok = (control & 4) == 0;
      *done = Take32() >> ((control >> 3) % 32);
      const uint8_t fill = Take();
      if (read) std::memset(buffer, fill, *done < length ? *done : length);
      break;
    }
    default: {  // the recorder moves the bytes, the count reported differs
      ok = Succeeded(read ? Sim().bulkRead(handle, pipeBlock, buffer, length, done)
                          : Sim().bulkWrite(handle, pipeBlock, buffer, length, done));
      const uint32_t delta = Take();
      *done = (control & 4) != 0 ? *done + delta : (*done > delta ? *done - delta : 0);
      break;
    }
  }
  if (read && ok && gBlockReadAnnounced && *done <= length) gBlockBytesSeen += *done;
  return Result(ok);
}

DriverResult FuzzBulkRead(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                          uint32_t length, uint32_t* done) {
  return FuzzBulk(true, handle, pipeBlock, buffer, length, done);
}

DriverResult FuzzBulkWrite(DriverHandle handle, const uint8_t* pipeBlock, uint8_t* buffer,
                           uint32_t length, uint32_t* done) {
  return FuzzBulk(false, handle, pipeBlock, buffer, length, done);
}

void FuzzClose(DriverHandle handle) {
  Sim().close(handle);
}

const DriverSteps kFuzzSteps = {.open = FuzzOpen,
                                .readDescriptor = FuzzReadDescriptor,
                                .vendorRequest = FuzzVendorRequest,
                                .bulkRead = FuzzBulkRead,
                                .bulkWrite = FuzzBulkWrite,
                                .close = FuzzClose,
                                .locate = nullptr,
                                .explainAbsence = nullptr,
                                .hintFor = nullptr};

void PrepareRecorder(SimRecorder* recorder, uint8_t profile) {
  ResetSimRecorder(recorder);
  switch (profile % 5) {
    case 0:
      break;  // boot loader 1.0: the storage method
    case 1:
      recorder->device.bootLoaderVersion = 0x0200;  // the code-memory method
      break;
    case 2:
      recorder->device.bootLoaderVersion = 0x0201;  // firmware only
      break;
    case 3:
      SetSimFirmware(recorder, false, 0);  // no firmware: the serial from code memory
      break;
    default: {
      recorder->device.bootLoaderAnswers = (profile & 8) == 0;
      recorder->device.bootLoaderVersion = static_cast<uint16_t>(Take() << 8 | Take());
      SetSimFirmware(recorder, (profile & 16) == 0, static_cast<uint16_t>(Take() << 8 | Take()));
      char serial[22] = {};
      for (int i = 0; i < 21; ++i) serial[i] = static_cast<char>(Take());
      SetSimSerial(recorder, serial);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRecorder = std::make_unique<SimRecorder>();
  // The recorder confirms only the storage boot loader that these images give; they are read once.
  InstallFakeHost().resources = SampleImages();
  (void)WireSimRun(&gRun, {.recorder = gRecorder.get(),
                           .steps = &kFuzzSteps,
                           .readImages = Host().readResource,
                           .programPath = ""});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gData = data;
  gSize = size;
  gPosition = 0;
  gBlockReadAnnounced = false;
  gBlockBytesSeen = 0;
  PrepareRecorder(gRecorder.get(), Take());

  FakeHost& host = InstallFakeHost();
  host.resources = SampleImages();
  host.msPerClockRead = 250;  // the bounded waits end in simulated time
  for (char key : {'Y', 'L', 'Y', 'Y'}) TypeKey(key);
  (void)WireSimRun(&gRun, {.recorder = gRecorder.get(), .steps = &kFuzzSteps});

  const int exitCode = RunUpdater();
  // To see what a saved input does: VKUPDATE_FUZZ_ECHO=1 ./session_fuzzer FILE
  if (std::getenv("VKUPDATE_FUZZ_ECHO") != nullptr) {
    std::fprintf(stderr, "%s(%zu exchanges, exit code %d)\n", host.output.c_str(),
                 gRecorder->log.exchanges.size(), exitCode);
  }
  Check(exitCode == 0);
  Check(gRecorder->log.openHandles == 0);
  // By the lines in their order, not by words: the serial number, shown earlier, may hold any text.
  const std::string& output = host.output;
  const std::string failed = "\n" + kReplacingBootLoader + kStepFailed;
  const size_t at = output.find(failed);
  if (at != std::string::npos) {
    Check(output.compare(at + failed.size(), std::string::npos, kPressAnyKey) == 0);
  }
  return 0;
}
