// The host services the benchmarks run the updater with: keys typed from a script, console output
// counted and dropped, the guard taken without touching the machine-wide name, the real clock, and
// the images read from the benchmark's own executable as the updater reads them from its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host_services.h"

inline constexpr size_t kBenchKeyScriptSize = 8;

struct BenchHost {
  char keys[kBenchKeyScriptSize];  // the keys of one run, in order
  size_t keyCount;
  size_t nextKey;
  uint64_t outputBytes;
  uint64_t pauses;
  // When false a pause is counted but not slept: the benchmarks time the host's own work, and a
  // pause is time that the host leaves to the recorder.
  bool sleepOnPause;
};

// Installs the bench host as the program's services and returns it, cleared.
BenchHost& InstallBenchHost(bool sleepOnPause);
BenchHost& TheBenchHost();
// Keys for the next run; any key after the script is 'x'.
void ScriptBenchKeys(const char* keys);
