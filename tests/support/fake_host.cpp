/*
 * Puts one global FakeHost behind a table of host services. After InstallFakeHost resets that host
 * and installs the table, the program's console, clock, key reads, resources, write hold and data
 * folder all go through it. Keys come from the keyCodes queue that TypeKey and TypeSpecialKey
 * fill. Output and errors pile up as strings. Time moves by pauses, plus msPerClockRead at each
 * clock read. Each data-folder write first passes DataRefusal, which counts every attempt.
 */
#include "tests/support/fake_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/support/sample_images.h"

namespace {

// The single instance that every fake reads and writes; TheFakeHost returns it, and
// InstallFakeHost replaces it with defaults.
FakeHost gFake;

void FakeWrite(const char* text, size_t length) {
  gFake.output.append(text, length);
}
void FakeWriteError(const char* text, size_t length) {
  gFake.errors.append(text, length);
}

// Counts the read and runs onKeyRead before taking a key, so the hook can queue a key that this
// same read returns. An empty queue gives codeWhenNoKeys (27 by default), so the program never
// blocks.
uint16_t FakeReadKeyCode() {
  gFake.keyReads++;
  if (gFake.onKeyRead != nullptr) gFake.onKeyRead();
  if (gFake.keyCodes.empty()) return gFake.codeWhenNoKeys;
  const uint16_t code = gFake.keyCodes.front();
  gFake.keyCodes.pop_front();
  return code;
}

// Only scripted keys count as waiting; the codeWhenNoKeys fallback does not.
bool FakeKeyWaiting() {
  return !gFake.keyCodes.empty();
}
// The guard name is ignored; the result is whatever the test set.
GuardResult FakeCreateGuard(const char*) {
  return gFake.guard;
}

// Copies at most size-1 bytes and terminates, so a long path is cut rather than overrun; size must
// be at least 1. It always reports success.
bool FakeGetProgramPath(char* path, size_t size) {
  std::strncpy(path, gFake.programPath.c_str(), size - 1);
  path[size - 1] = 0;
  return true;
}

// The hook sees the time after the advance: from 100, a pause of 250 calls onPause(350).
void FakePause(uint32_t ms) {
  gFake.nowMs += ms;
  if (gFake.onPause != nullptr) gFake.onPause(gFake.nowMs);
}

// Each read advances first. With the default 0 the clock stands still between pauses; with 5, two
// reads from 0 give 5 and then 10.
uint64_t FakeNow() {
  gFake.nowMs += gFake.msPerClockRead;
  return gFake.nowMs;
}

// The path is recorded even when the read fails. A stored image longer than size is fine: only its
// first size bytes are copied, and a shorter one is kShort.
ResourceResult FakeReadResource(const char* programPath, const char* name, uint8_t* image,
                                size_t size) {
  gFake.resourcePaths.insert(programPath);
  if (gFake.resourcesUnreadable) return ResourceResult::kUnreadable;
  auto found = gFake.resources.find(name);
  if (found == gFake.resources.end()) return ResourceResult::kMissing;
  if (found->second.size() < size) return ResourceResult::kShort;
  std::memcpy(image, found->second.data(), size);
  return ResourceResult::kOk;
}

// The length is zeroed first, so every failure reports no text. Without a set record, one is built
// from the resources at each read. A record longer than capacity counts as unreadable.
ResourceResult FakeReadDigestRecord(const char* programPath, char* text, size_t capacity,
                                    size_t* length) {
  gFake.resourcePaths.insert(programPath);
  *length = 0;
  if (gFake.resourcesUnreadable) return ResourceResult::kUnreadable;
  if (gFake.digestRecordMissing) return ResourceResult::kMissing;
  const std::string record =
      gFake.digestRecord.empty() ? DigestRecordOf(gFake.resources) : gFake.digestRecord;
  if (record.size() > capacity) return ResourceResult::kUnreadable;
  std::memcpy(text, record.data(), record.size());
  *length = record.size();
  return ResourceResult::kOk;
}

bool FakeConsoleClosesAtEnd() {
  return gFake.consoleClosesAtEnd;
}

// Each event keeps a snapshot of the output so far and the hook's mark, or 0 without a hook.
void FakeTakeWriteHold() {
  gFake.holdEvents.push_back({true, gFake.output, gFake.onHoldEvent ? gFake.onHoldEvent() : 0});
}
void FakeGiveBackWriteHold() {
  gFake.holdEvents.push_back({false, gFake.output, gFake.onHoldEvent ? gFake.onHoldEvent() : 0});
}

size_t FolderBytes() {
  size_t total = 0;
  for (const auto& [name, bytes] : gFake.data.files) total += bytes.size();
  return total;
}

// Why the folder takes no more bytes, or null when it takes them.
const char* DataRefusal(size_t more) {
  // Counted before the checks, so refused writes count too. The checks run in order: no path, set
  // refusal, capacity. With capacity 100 and 90 bytes stored, a 20-byte write fails and a 10-byte
  // one passes.
  ++gFake.data.writes;
  if (gFake.data.path.empty()) return "the system names no folder for the program's data";
  if (!gFake.data.refusal.empty()) return gFake.data.refusal.c_str();
  if (FolderBytes() + more > gFake.data.capacity) return "No space left on device";
  return nullptr;
}

// snprintf cuts the path to fit size and always terminates it.
void FakeDataFolderPath(char* path, size_t size) {
  std::snprintf(path, size, "%s", gFake.data.path.c_str());
}

DataFileResult FakeWriteNewDataFile(const char* name, const uint8_t* bytes, size_t size, char* why,
                                    size_t whySize) {
  // An existing name returns before DataRefusal, so this attempt is not counted and the file stays
  // untouched.
  if (gFake.data.files.count(name) != 0) return DataFileResult::kExists;
  if (const char* refusal = DataRefusal(size)) {
    std::snprintf(why, whySize, "%s", refusal);
    return DataFileResult::kFailed;
  }
  gFake.data.files[name].assign(bytes, bytes + size);
  return DataFileResult::kOk;
}

DataFileResult FakeAppendDataLine(const char* name, const char* line, size_t length, char* why,
                                  size_t whySize) {
  if (const char* refusal = DataRefusal(length)) {
    std::snprintf(why, whySize, "%s", refusal);
    return DataFileResult::kFailed;
  }
  // operator[] creates the file when absent, so a line can start a new file.
  std::vector<uint8_t>& file = gFake.data.files[name];
  file.insert(file.end(), line, line + length);
  return DataFileResult::kOk;
}

// Visits in map order, sorted by name.
void FakeListDataFiles(void (*visit)(const char* name, void* context), void* context) {
  for (const auto& [name, bytes] : gFake.data.files) visit(name.c_str(), context);
}

// False only for a missing file. An offset at or past the end gives got 0 and the real size; a
// 10-byte file read at offset 4 for 100 bytes gives got 6.
bool FakeReadDataFile(const char* name, uint64_t offset, uint8_t* bytes, size_t size, size_t* got,
                      uint64_t* fileSize) {
  *got = 0;
  *fileSize = 0;
  auto found = gFake.data.files.find(name);
  if (found == gFake.data.files.end()) return false;
  const std::vector<uint8_t>& file = found->second;
  *fileSize = file.size();
  if (offset < file.size()) {
    *got = std::min<size_t>(size, file.size() - static_cast<size_t>(offset));
    std::memcpy(bytes, file.data() + offset, *got);
  }
  return true;
}

// Fixed for the run; it does not follow nowMs.
int64_t FakeUtcSeconds() {
  return gFake.utcSeconds;
}

// Designated initialisers tie each fake to its service; waitForChange, restartWaitIsLong and
// runEndsByRequest are left null.
const HostServices kFakeServices = {.writeOutput = FakeWrite,
                                    .writeError = FakeWriteError,
                                    .readKeyCode = FakeReadKeyCode,
                                    .keyWaiting = FakeKeyWaiting,
                                    .createGuard = FakeCreateGuard,
                                    .getProgramPath = FakeGetProgramPath,
                                    .pauseMs = FakePause,
                                    .nowMs = FakeNow,
                                    .readResource = FakeReadResource,
                                    .readDigestRecord = FakeReadDigestRecord,
                                    .takeWriteHold = FakeTakeWriteHold,
                                    .giveBackWriteHold = FakeGiveBackWriteHold,
                                    .waitForChange = nullptr,
                                    .consoleClosesAtEnd = FakeConsoleClosesAtEnd,
                                    .restartWaitIsLong = nullptr,
                                    .dataFolderPath = FakeDataFolderPath,
                                    .writeNewDataFile = FakeWriteNewDataFile,
                                    .appendDataLine = FakeAppendDataLine,
                                    .listDataFiles = FakeListDataFiles,
                                    .readDataFile = FakeReadDataFile,
                                    .utcSeconds = FakeUtcSeconds,
                                    .runEndsByRequest = nullptr};

}  // namespace

FakeHost& InstallFakeHost() {
  // Every field is reset, including keys, hooks and the data folder, so nothing carries over from
  // an earlier test.
  gFake = FakeHost{};
  SetHostServices(&kFakeServices);
  return gFake;
}

FakeHost& TheFakeHost() {
  return gFake;
}

// The uint8_t cast keeps a char above 0x7F as a code from 128 to 255, not a sign-extended value.
void TypeKey(char key) {
  gFake.keyCodes.push_back(static_cast<uint8_t>(key));
}

// Two codes in order: the 0 marker first, then the key's code.
void TypeSpecialKey(uint8_t secondCode) {
  gFake.keyCodes.push_back(0);
  gFake.keyCodes.push_back(secondCode);
}
