#include "bench/bench_host.h"

#include <cstring>

#include "platform/linux/linux_host.h"

namespace {

BenchHost gBench;

void BenchWrite(const char*, size_t length) {
  gBench.outputBytes += length;
}
void BenchWriteError(const char*, size_t length) {
  gBench.outputBytes += length;
}

uint16_t BenchReadKeyCode() {
  if (gBench.nextKey >= gBench.keyCount) return 'x';
  return static_cast<uint8_t>(gBench.keys[gBench.nextKey++]);
}

bool BenchKeyWaiting() {
  return gBench.nextKey < gBench.keyCount;
}
GuardResult BenchCreateGuard(const char*) {
  return GuardResult::kCreated;
}

void BenchPause(uint32_t milliseconds) {
  gBench.pauses++;
  if (gBench.sleepOnPause) LinuxPauseMs(milliseconds);
}

void BenchNoHold() {}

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
                                     .restartWaitIsLong = nullptr};

}  // namespace

BenchHost& InstallBenchHost(bool sleepOnPause) {
  gBench = BenchHost{};
  gBench.sleepOnPause = sleepOnPause;
  SetHostServices(&kBenchServices);
  return gBench;
}

BenchHost& TheBenchHost() {
  return gBench;
}

void ScriptBenchKeys(const char* keys) {
  const size_t length = std::strlen(keys);
  gBench.keyCount = length < kBenchKeyScriptSize ? length : kBenchKeyScriptSize;
  std::memcpy(gBench.keys, keys, gBench.keyCount);
  gBench.nextKey = 0;
}
