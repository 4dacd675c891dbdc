// vkupdate through its libusb driver steps, against the emulated USB device of the USB tests: the
// program runs in a pseudo-terminal under umockdev's preload, and the simulated recorder model
// answers behind a umockdev testbed.
//
// BM_LibusbWholeUpdate/<path>: one whole update per iteration (keys Y, L, Y where asked, and one
// more). The time is the wall time of the whole run, from the start of the process to its end.
// Counters per run: the time the recorder was off the bus while the program waited for it (the
// restarts it waited for, times --off_bus_ms), the rest of the wall time ("on bus"), the program's
// own CPU time (user and system), the time the same exchanges take on a full-speed bus
// (bench/wire_model.h) and the ratios of the CPU and on-bus times to it.
//
// BM_LibusbIdentification: a run that identifies the recorder and declines the offer, the fixed
// cost of every run.
//
// BM_LibusbConnectionWait and BM_LibusbRestartWait: CPU seconds and wake-ups per wall second of
// the program over a window of --window_ms while it waits for a recorder that is not on the bus:
// at "Connect device to continue", and in WaitForRestart after the first restart of a
// firmware-only update, whose recorder then stays off the bus for the window and a little more.
// The ...BesideOther variants have another device of the vendor on the bus, which every presence
// test opens and closes; BM_LibusbRestartWaitRecorderStays measures WaitForRestart while the
// recorder stays on the bus (a restart that does not happen), opened and closed by every test.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_update.h"
#include "bench/wire_model.h"
#include "link/driver_link.h"
#include "platform/linux/linux_host.h"
#include "sim/sim_run.h"
#include "tests/support/console_texts.h"
#include "tests/usb/bus_run.h"
#include "tests/usb/emulated_bus.h"
#include "tests/usb/under_preload.h"

namespace {

using Clock = std::chrono::steady_clock;

// Settings of the run, from the command line.
const char* gProgram = VKUPDATE_PROGRAM;
int gWindowMs = 2000;
int gOffBusMs = 50;
constexpr int kSettleMs = 200;  // from the start of a wait to the start of its window

double Seconds(const struct timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU time of the ended children, in user mode and in the system's.
void ChildrenCpuSeconds(double* user, double* system) {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  *user = Seconds(usage.ru_utime);
  *system = Seconds(usage.ru_stime);
}

double OwnCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The one child of this process (the program under test); -1 when there is none.
pid_t OnlyChild() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  const pid_t self = getpid();
  while (const struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) continue;
    char line[1024];
    const bool got = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    const char* afterName = got ? std::strrchr(line, ')') : nullptr;
    int parent = 0;
    if (afterName != nullptr && std::sscanf(afterName + 2, "%*c %d", &parent) == 1 &&
        parent == self) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

// What the scheduler counts of a process, summed over its threads (libusb runs one of its own):
// time on the processor and the times a thread was put on it, each one a wake-up.
struct Schedule {
  double cpuSeconds;
  double wakeups;
};

// Negative fields when unknown.
Schedule ProcessSchedule(pid_t pid) {
  Schedule total = {-1, -1};
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return total;
  unsigned long long onCpuNs = 0;
  unsigned long long slices = 0;
  bool any = false;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    char file[600];
    std::snprintf(file, sizeof(file), "%s/%s/schedstat", path, entry->d_name);
    FILE* stat = std::fopen(file, "r");
    if (stat == nullptr) continue;
    unsigned long long ns = 0;
    unsigned long long waitNs = 0;
    unsigned long long count = 0;
    if (std::fscanf(stat, "%llu %llu %llu", &ns, &waitNs, &count) == 3) {
      onCpuNs += ns;
      slices += count;
      any = true;
    }
    std::fclose(stat);
  }
  closedir(tasks);
  if (any) total = {static_cast<double>(onCpuNs) / 1e9, static_cast<double>(slices)};
  return total;
}

// CPU seconds and wake-ups per wall second of the program over one window starting now; negative
// on failure.
Schedule ChildSchedulePerWallSecond(int windowMs) {
  const pid_t child = OnlyChild();
  if (child < 0) return {-1, -1};
  const Schedule before = ProcessSchedule(child);
  const auto wallStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
  const Schedule after = ProcessSchedule(child);
  const std::chrono::duration<double> wall = Clock::now() - wallStart;
  if (before.cpuSeconds < 0 || after.cpuSeconds < 0) return {-1, -1};
  return {(after.cpuSeconds - before.cpuSeconds) / wall.count(),
          (after.wakeups - before.wakeups) / wall.count()};
}

struct UsbRun {
  bool ok;
  std::string failure;
  double wallSeconds;
  double programCpuSeconds;     // user and system
  double programSystemSeconds;  // system alone
  double busCpuSeconds;         // this process: the testbed answering the program, and the runner
  int restarts;                 // times the recorder left the bus
  bool updated;                 // the recorder ended with the offered firmware and boot loader
  WireTally wire;
};

// Watches the bus on a thread of its own while the program runs, until ended is set.
using BusWatcher = std::function<void(const EmulatedBus* bus, const std::atomic<bool>* ended)>;

// One run of vkupdate on a fresh bus, with the recorder of the path plugged in first when
// plugged is set.
// The bus of the run in progress, for cues that plug a device in.
EmulatedBus* gRunBus = nullptr;

// Sets up the model and the bus further before the program starts.
using BusSetUp = std::function<void(SimRecorder* recorder, EmulatedBus* bus)>;

UsbRun RunProgram(const UpdatePathInfo& info, bool plugged, const std::vector<Cue>& cues,
                  int offBusMs, const BusWatcher& watcher = nullptr,
                  const BusSetUp& setUp = nullptr) {
  UsbRun run{};
  auto recorder = std::make_unique<SimRecorder>();
  ResetSimRecorder(recorder.get());
  recorder->device.bootLoaderVersion = info.bootLoaderVersion;
  // The model confirms only the storage boot loader that the program's own images give.
  SimRun simRun;
  (void)WireSimRun(&simRun, {.recorder = recorder.get(),
                             .readImages = LinuxReadElfResource,
                             .programPath = VKUPDATE_PROGRAM});
  EmulatedBus bus;
  if (!StartEmulatedBus(&bus, recorder.get())) {
    run.failure = "the emulated bus did not start";
    return run;
  }
  if (plugged && PlugDevice(&bus, kProductId, 1, true, true) == nullptr) {
    StopEmulatedBus(&bus);
    run.failure = "the recorder could not be plugged in";
    return run;
  }
  if (setUp) setUp(recorder.get(), &bus);
  RunOptions options;
  options.offBusMs = offBusMs;
  double userBefore = 0;
  double systemBefore = 0;
  ChildrenCpuSeconds(&userBefore, &systemBefore);
  const double ownBefore = OwnCpuSeconds();
  std::atomic<bool> ended{false};
  std::thread watching;
  if (watcher) watching = std::thread(watcher, &bus, &ended);
  gRunBus = &bus;
  const BusRun result = RunOnBus(&bus, gProgram, cues, options);
  gRunBus = nullptr;
  ended.store(true);
  if (watching.joinable()) watching.join();
  run.busCpuSeconds = OwnCpuSeconds() - ownBefore;
  double user = 0;
  double system = 0;
  ChildrenCpuSeconds(&user, &system);
  run.programSystemSeconds = system - systemBefore;
  run.programCpuSeconds = user - userBefore + run.programSystemSeconds;
  run.wallSeconds = result.seconds;
  run.restarts = bus.restarts.load();
  StopEmulatedBus(&bus);
  run.failure = result.failure;
  if (run.failure.empty() && result.exitCode != 0) run.failure = "the program failed";
  if (run.failure.empty() && !result.errors.empty()) run.failure = "errors: " + result.errors;
  run.ok = run.failure.empty();
  run.updated = UpdateSucceeded(*recorder, result.exitCode);
  run.wire = TallyExchanges(recorder->log.exchanges, recorder->log.descriptorReads);
  return run;
}

const UpdatePathInfo& FirmwareOnly() {
  for (int i = 0; i < kUpdatePathCount; ++i)
    if (PathInfo(i).path == UpdatePath::kFirmwareOnly) return PathInfo(i);
  return PathInfo(0);
}

std::vector<Cue> UpdateCues(const UpdatePathInfo& info) {
  std::vector<Cue> cues = {{kFirmwarePromptStart, "y", nullptr}, {kLoadPrompt, "l", nullptr}};
  if (info.path != UpdatePath::kFirmwareOnly)
    cues.push_back({kBootLoaderPromptStart, "y", nullptr});
  cues.push_back({kPressAnyKey, " ", nullptr});
  return cues;
}

void BM_LibusbWholeUpdate(benchmark::State& state, int pathIndex) {
  const UpdatePathInfo& info = PathInfo(pathIndex);
  UsbRun run{};
  for (auto _ : state) {
    run = RunProgram(info, true, UpdateCues(info), gOffBusMs);
    if (!run.ok || !run.updated) {
      state.SkipWithError(run.ok ? "the update did not complete" : run.failure.c_str());
      return;
    }
    state.SetIterationTime(run.wallSeconds);
  }
  // The program does not wait for the last restart: it ends while the recorder is away.
  const double offBusMs = (run.restarts - 1) * gOffBusMs;
  const double onBusMs = run.wallSeconds * 1000.0 - offBusMs;
  const double cpuMs = run.programCpuSeconds * 1000.0;
  const double wireMs = run.wire.wireUs / 1000.0;
  state.counters["off_bus_ms"] = offBusMs;
  state.counters["on_bus_ms"] = onBusMs;
  state.counters["program_cpu_ms"] = cpuMs;
  state.counters["program_sys_ms"] = run.programSystemSeconds * 1000.0;
  state.counters["bus_cpu_ms"] = run.busCpuSeconds * 1000.0;
  state.counters["wire_ms"] = wireMs;
  state.counters["cpu_per_wire"] = cpuMs / wireMs;
  state.counters["on_bus_per_wire"] = onBusMs / wireMs;
  state.counters["restarts"] = run.restarts;
  state.counters["transfers"] = run.wire.controlTransfers + run.wire.bulkTransfers;
  state.SetLabel(info.description);
}

// The fixed cost of a run: start, identification (three requests) and the answer 'n' to the offer.
void BM_LibusbIdentification(benchmark::State& state) {
  UsbRun run{};
  for (auto _ : state) {
    run = RunProgram(FirmwareOnly(), true, {{kFirmwarePromptStart, "n", nullptr}}, gOffBusMs);
    if (!run.ok) {
      state.SkipWithError(run.failure.c_str());
      return;
    }
    state.SetIterationTime(run.wallSeconds);
  }
  const double cpuMs = run.programCpuSeconds * 1000.0;
  state.counters["program_cpu_ms"] = cpuMs;
  state.counters["program_sys_ms"] = run.programSystemSeconds * 1000.0;
  state.counters["bus_cpu_ms"] = run.busCpuSeconds * 1000.0;
  state.counters["wire_ms"] = run.wire.wireUs / 1000.0;
  state.counters["transfers"] = run.wire.controlTransfers + run.wire.bulkTransfers;
}

void ReportWait(benchmark::State& state, const Schedule& perSecond, const UsbRun& run) {
  if (!run.ok || perSecond.cpuSeconds < 0) {
    state.SkipWithError(run.ok ? "the program's CPU time could not be read" : run.failure.c_str());
    return;
  }
  state.SetIterationTime(gWindowMs / 1000.0);
  state.counters["cpu_per_wall_s"] = perSecond.cpuSeconds;
  state.counters["wakeups_per_s"] = perSecond.wakeups;
}

// Another device of the recorder's vendor on port 2, beside the recorder's port 1: every presence
// test opens and closes it.
void PlugOtherDevice(SimRecorder*, EmulatedBus* bus) {
  PlugDevice(bus, kBusOtherProductId, 2, false, true);
}

// The connection wait: no recorder on the bus (alone, or beside another device of the vendor);
// the window starts a little after the program has said so, and Esc ends the run.
void BM_LibusbConnectionWait(benchmark::State& state, bool besideOther) {
  for (auto _ : state) {
    Schedule cpuPerWall = {-1, -1};
    const std::vector<Cue> cues = {{kNotConnected, "",
                                    [&cpuPerWall] {
                                      usleep(kSettleMs * 1000);
                                      cpuPerWall = ChildSchedulePerWallSecond(gWindowMs);
                                    }},
                                   {"", "\x1b", nullptr}};
    const UsbRun run = RunProgram(FirmwareOnly(), false, cues, gOffBusMs, nullptr,
                                  besideOther ? PlugOtherDevice : BusSetUp());
    ReportWait(state, cpuPerWall, run);
  }
}

// WaitForRestart: a firmware-only update whose recorder stays off the bus for the window and a
// little more at every restart (alone, or beside another device of the vendor); the window starts
// a little after the first restart.
void BM_LibusbRestartWait(benchmark::State& state, bool besideOther) {
  const UpdatePathInfo& info = FirmwareOnly();
  for (auto _ : state) {
    Schedule cpuPerWall = {-1, -1};
    const BusWatcher watcher = [&cpuPerWall](const EmulatedBus* bus,
                                             const std::atomic<bool>* ended) {
      while (!ended->load() && bus->restarts.load() == 0) usleep(1000);
      if (ended->load()) return;
      usleep(kSettleMs * 1000);
      cpuPerWall = ChildSchedulePerWallSecond(gWindowMs);
    };
    const UsbRun run = RunProgram(info, true, UpdateCues(info), gWindowMs + 2 * kSettleMs, watcher,
                                  besideOther ? PlugOtherDevice : BusSetUp());
    if (run.ok && !run.updated) {
      state.SkipWithError("the update did not complete");
      return;
    }
    ReportWait(state, cpuPerWall, run);
  }
}

// WaitForRestart while the recorder stays on the bus: its first restart does not happen, so every
// presence test opens and closes it. Once measured, the recorder is unplugged and plugged in again
// so that the run need not wait out the minute; the step then fails, as it should.
void BM_LibusbRestartWaitRecorderStays(benchmark::State& state) {
  const UpdatePathInfo& info = FirmwareOnly();
  for (auto _ : state) {
    Schedule cpuPerWall = {-1, -1};
    const std::vector<Cue> cues = {{kFirmwarePromptStart, "y", nullptr},
                                   {kLoadPrompt, "l", nullptr},
                                   {kReplacingFirmware, "",
                                    [&cpuPerWall] {
                                      usleep(kSettleMs * 1000);
                                      cpuPerWall = ChildSchedulePerWallSecond(gWindowMs);
                                      ReplugDevice(gRunBus, RecorderDevice(gRunBus));
                                    }},
                                   {kPressAnyKey, " ", nullptr}};
    UsbRun run =
        RunProgram(info, true, cues, gOffBusMs, nullptr,
                   [](SimRecorder* recorder, EmulatedBus*) { recorder->faults.noRestartAt = 1; });
    // The failed step's reason line is expected here.
    if (run.failure.rfind("errors: ", 0) == 0) run.ok = true;
    ReportWait(state, cpuPerWall, run);
  }
}

void BM_LibusbConnectionWaitAlone(benchmark::State& state) {
  BM_LibusbConnectionWait(state, false);
}
void BM_LibusbConnectionWaitBesideOther(benchmark::State& state) {
  BM_LibusbConnectionWait(state, true);
}
void BM_LibusbRestartWaitAlone(benchmark::State& state) {
  BM_LibusbRestartWait(state, false);
}
void BM_LibusbRestartWaitBesideOther(benchmark::State& state) {
  BM_LibusbRestartWait(state, true);
}

// How soon the waiting program notices: the recorder plugged in during the connection wait, until
// "Device is connected." has arrived; and Esc typed, until the program has ended (a lone Esc is
// told from the start of a key sequence by a pause of 40 ms after it).
void BM_LibusbArrivalSeen(benchmark::State& state) {
  for (auto _ : state) {
    Clock::time_point plugged;
    Clock::time_point seen;
    const std::vector<Cue> cues = {{kNotConnected, "",
                                    [&plugged] {
                                      usleep(kSettleMs * 1000);
                                      plugged = Clock::now();
                                      PlugDevice(gRunBus, kProductId, 1, true, true);
                                    }},
                                   {kConnected, "", [&seen] { seen = Clock::now(); }},
                                   {kFirmwarePromptStart, "n", nullptr}};
    const UsbRun run = RunProgram(FirmwareOnly(), false, cues, gOffBusMs);
    if (!run.ok) {
      state.SkipWithError(run.failure.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(seen - plugged).count());
  }
}

void BM_LibusbEscSeen(benchmark::State& state) {
  for (auto _ : state) {
    Clock::time_point typed;
    const std::vector<Cue> cues = {{kNotConnected, "",
                                    [&typed] {
                                      usleep(kSettleMs * 1000);
                                      typed = Clock::now();
                                    }},
                                   {"", "\x1b", nullptr}};
    const UsbRun run = RunProgram(FirmwareOnly(), false, cues, gOffBusMs);
    const Clock::time_point ended = Clock::now();
    if (!run.ok) {
      state.SkipWithError(run.failure.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(ended - typed).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  RestartUnderPreload(argv);
  // Own options, taken out before the benchmark library reads the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--window_ms=", 12) == 0) {
      gWindowMs = std::atoi(argv[i] + 12);
    } else if (std::strncmp(argv[i], "--program=", 10) == 0) {
      gProgram = argv[i] + 10;
    } else if (std::strncmp(argv[i], "--off_bus_ms=", 13) == 0) {
      gOffBusMs = std::atoi(argv[i] + 13);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (gWindowMs < 100 || gOffBusMs < 1) {
    std::fprintf(stderr, "--window_ms must be at least 100 and --off_bus_ms at least 1\n");
    return 2;
  }
  SetHostServices(&LinuxHostServices());
  // The program's own images: the versions on offer tell a completed update.
  if (ProgramUpdateImages() == nullptr) return 1;

  for (int i = 0; i < kUpdatePathCount; ++i) {
    const std::string name = std::string("BM_LibusbWholeUpdate/") + PathInfo(i).name;
    benchmark::RegisterBenchmark(name.c_str(), BM_LibusbWholeUpdate, i)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  // Each one a single run timed by hand.
  const struct {
    const char* name;
    void (*run)(benchmark::State&);
  } kSingleRuns[] = {{"BM_LibusbIdentification", BM_LibusbIdentification},
                     {"BM_LibusbConnectionWait", BM_LibusbConnectionWaitAlone},
                     {"BM_LibusbConnectionWaitBesideOther", BM_LibusbConnectionWaitBesideOther},
                     {"BM_LibusbRestartWait", BM_LibusbRestartWaitAlone},
                     {"BM_LibusbRestartWaitBesideOther", BM_LibusbRestartWaitBesideOther},
                     {"BM_LibusbRestartWaitRecorderStays", BM_LibusbRestartWaitRecorderStays},
                     {"BM_LibusbArrivalSeen", BM_LibusbArrivalSeen},
                     {"BM_LibusbEscSeen", BM_LibusbEscSeen}};
  for (const auto& single : kSingleRuns) {
    benchmark::RegisterBenchmark(single.name, single.run)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
