/*
 * Gives the benchmarks an in-process host. One global BenchHost holds the scripted keys and the
 * counters, and a table of function pointers routes console output, key reads, pauses and
 * data-folder files to it. The program path, clock, resource reads and UTC time come from the
 * Linux host functions. InstallBenchHost clears the state and the in-memory files and installs the
 * table, and ScriptBenchKeys loads each run's keys before that run starts.
 */
#include "bench/bench_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/linux_host.h"

namespace {

BenchHost gBench;

// Output is only counted, never written, and standard output and standard error add to the same
// counter.
void BenchWrite(const char*, size_t length) {
  gBench.outputBytes += length;
}
void BenchWriteError(const char*, size_t length) {
  gBench.outputBytes += length;
}

// Once the script is used up, every read answers 'x'. The cast through uint8_t keeps a char above
// 127 from sign-extending into a large code.
uint16_t BenchReadKeyCode() {
  if (gBench.nextKey >= gBench.keyCount) return 'x';
  return static_cast<uint8_t>(gBench.keys[gBench.nextKey++]);
}

// This is true only while scripted keys remain, so after the script nothing is reported as
// waiting, even though reads still answer 'x'.
bool BenchKeyWaiting() {
  return gBench.nextKey < gBench.keyCount;
}
// The guard is always reported as created, so a run never finds it already held.
GuardResult BenchCreateGuard(const char*) {
  return GuardResult::kCreated;
}

// Every pause is counted, but it is slept only when sleepOnPause was set at install.
void BenchPause(uint32_t milliseconds) {
  gBench.pauses++;
  if (gBench.sleepOnPause) LinuxPauseMs(milliseconds);
}

void BenchNoHold() {}

// The data folder in memory: the copies of block 0 and the record of updates are made as in a run,
// without a disk's flush, which costs what the disk costs. A repeated run of the same second takes
// the name of the run before it, so that thousands of runs a second keep finding a name.
std::map<std::string, std::vector<uint8_t>> gFiles;

void BenchDataFolderPath(char* path, size_t size) {
  std::snprintf(path, size, "%s", "bench");
}
DataFileResult BenchWriteNewDataFile(const char* name, const uint8_t* bytes, size_t size, char*,
                                     size_t) {
  gFiles[name].assign(bytes, bytes + size);
  return DataFileResult::kOk;
}
// The assign replaces whatever the name held, so each file keeps only the last line written to it.
DataFileResult BenchAppendDataLine(const char* name, const char* line, size_t length, char*,
                                   size_t) {
  gFiles[name].assign(line, line + length);
  return DataFileResult::kOk;
}
// Names are visited in the map's sorted order.
void BenchListDataFiles(void (*visit)(const char* name, void* context), void* context) {
  for (const auto& [name, bytes] : gFiles) visit(name.c_str(), context);
}
// An unknown name returns false with both outputs zero. An offset at or past the end returns true
// with got 0. Otherwise at most size bytes are copied: for a 10-byte file, offset 4 and size 100,
// got is 6 and fileSize is 10.
bool BenchReadDataFile(const char* name, uint64_t offset, uint8_t* bytes, size_t size, size_t* got,
                       uint64_t* fileSize) {
  *got = 0;
  *fileSize = 0;
  auto found = gFiles.find(name);
  if (found == gFiles.end()) return false;
  *fileSize = found->second.size();
  if (offset < found->second.size()) {
    *got = std::min<size_t>(size, found->second.size() - static_cast<size_t>(offset));
    std::memcpy(bytes, found->second.data() + offset, *got);
  }
  return true;
}

const HostServices kBenchServices = {.writeOutput = BenchWrite,
                                     .writeError = BenchWriteError,
                                     .readKeyCode = BenchReadKeyCode,
                                     .keyWaiting = BenchKeyWaiting,
                                     .createGuard = BenchCreateGuard,
                                     .getProgramPath = LinuxGetProgramPath,
                                     .pauseMs = BenchPause,
                                     .nowMs = LinuxNowMs,
                                     .readResource = LinuxReadElfResource,
                                     .readDigestRecord = LinuxReadElfDigestRecord,
                                     .takeWriteHold = BenchNoHold,
                                     .giveBackWriteHold = BenchNoHold,
                                     .waitForChange = nullptr,
                                     .consoleClosesAtEnd = nullptr,
                                     .restartWaitIsLong = nullptr,
                                     .dataFolderPath = BenchDataFolderPath,
                                     .writeNewDataFile = BenchWriteNewDataFile,
                                     .appendDataLine = BenchAppendDataLine,
                                     .listDataFiles = BenchListDataFiles,
                                     .readDataFile = BenchReadDataFile,
                                     .utcSeconds = LinuxUtcSeconds,
                                     .runEndsByRequest = nullptr};

}  // namespace

// Resets the keys and counters and empties the files before installing, so nothing carries over
// from an earlier benchmark.
BenchHost& InstallBenchHost(bool sleepOnPause) {
  gBench = BenchHost{};
  gFiles.clear();
  gBench.sleepOnPause = sleepOnPause;
  SetHostServices(&kBenchServices);
  return gBench;
}

BenchHost& TheBenchHost() {
  return gBench;
}

// A script longer than 8 keys is cut to its first 8, and no terminator is stored. nextKey is
// rewound so that the run reads from the start.
void ScriptBenchKeys(const char* keys) {
  const size_t length = std::strlen(keys);
  gBench.keyCount = length < kBenchKeyScriptSize ? length : kBenchKeyScriptSize;
  std::memcpy(gBench.keys, keys, gBench.keyCount);
  gBench.nextKey = 0;
}
