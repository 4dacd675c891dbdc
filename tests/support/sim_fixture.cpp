/*
 * Helpers for in-process tests. StartInProcessRun installs the fake host with the given images and
 * wires a simulated run to a recorder. The other functions build expected inputs (scrambled
 * images, page records, identities) or summarise the recorder's exchange log. SimFixture creates
 * and resets a recorder for each test, then starts the run on the sample images.
 */
#include "tests/support/sim_fixture.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/host_services.h"
#include "protocol/storage.h"
#include "sim/sim_run.h"
#include "update/images.h"

FakeHost& StartInProcessRun(SimRun* run, SimRecorder* recorder, const ImageSet& images,
                            uint64_t msPerClockRead) {
  // The fake host is installed first, because the wiring below takes Host().readResource from it.
  FakeHost& host = InstallFakeHost();
  host.resources = images;
  host.msPerClockRead = msPerClockRead;
  WireSimRun(run, {.recorder = recorder,
                   .readImages = Host().readResource,
                   .programPath = host.programPath.c_str()});
  // The model's read is not the program's: what the program reads is recorded from here on.
  host.resourcePaths.clear();
  return host;
}

std::vector<uint8_t> MakeScrambledFirmware(uint16_t offered, uint16_t required) {
  std::vector<uint8_t> image(kImageSize);
  // Each byte is filled with (i * 31 + 7) mod 256, so byte 0 is 7 and byte 1 is 38. The two
  // version fields then overwrite their offsets before the whole image goes through
  // DescrambleImage.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  WriteLittleEndian16(offered, image.data() + kOfferedVersionOffset);
  WriteLittleEndian16(required, image.data() + kRequiredVersionOffset);
  DescrambleImage(image.data());
  return image;
}

std::vector<uint8_t> PageRecord(uint32_t firstPage, uint32_t pageCount) {
  std::vector<uint8_t> bytes(kStoragePageRequestSize);
  // Only the first page and the page count vary; every other field of the record is fixed.
  PackStoragePageRequest({0, kStoragePageSize, 1, 1, pageCount, firstPage, 0}, bytes.data());
  return bytes;
}

size_t ActiveSimExchangeCount() {
  return ActiveSimRecorder()->log.exchanges.size();
}

void ShowOutcomeOnConsole(bool ok, const StepReport&) {
  const std::string& line = ok ? kStepOk : kStepFailed;
  Host().writeOutput(line.data(), line.size());
}

RecorderIdentity IdentityAt(VersionWord bootLoader) {
  RecorderIdentity identity = {};
  identity.bootLoaderVersion = bootLoader;
  identity.firmwareVersion = kSimFactoryFirmwareVersion;
  // The serial is copied without its terminator, and the remaining bytes stay zero.
  // serialBytesAsRead is set to match it.
  std::memcpy(identity.serialNumber.bytes, kSimFactorySerial, std::strlen(kSimFactorySerial));
  identity.serialBytesAsRead = identity.serialNumber;
  return identity;
}

std::vector<std::pair<int, int>> RequestLog(const SimRecorder& recorder) {
  std::vector<std::pair<int, int>> log;
  for (const SimExchange& e : recorder.log.exchanges) {
    if (e.op == SimExchange::kVendor) {
      log.emplace_back(e.request, e.value);
    } else {
      // Bulk transfers are keyed as 0x100 + pipe with their length, so a 16384-byte transfer on
      // pipe 2 appears as (258, 16384).
      log.emplace_back(0x100 + e.pipe, static_cast<int>(e.length));
    }
  }
  return log;
}

int CountRequests(const SimRecorder& recorder, uint8_t request) {
  int count = 0;
  for (const SimExchange& e : recorder.log.exchanges)
    count += e.op == SimExchange::kVendor && e.request == request;
  return count;
}

void SimFixture::SetUp() {
  recorder_ = std::make_unique<SimRecorder>();
  ResetSimRecorder(recorder_.get());
  // A step of 1 ms moves the fake clock forward by one millisecond on each read.
  host_ = &StartInProcessRun(&run_, recorder_.get(), SampleImages(), 1);
  // The assertion stops the test when the firmware sample is missing or has the wrong size, for
  // example an empty image from an unreadable resource file.
  ASSERT_EQ(host_->resources["FWC"].size(), kImageSize);
}

void SimFixture::TearDown() {}

void SimFixture::Keys(const std::string& keys) {
  for (char key : keys) TypeKey(key);
}
