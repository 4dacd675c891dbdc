// CPU time per second of wall time while the updater waits: for the connection wait and for
// WaitForRestart, in the simulated recorder's program (run in a pseudo-terminal, its CPU time read
// from /proc) and in-process for WaitForRestart against a recorder that comes back after a set
// time on the real clock.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/bench_host.h"
#include "link/driver_link.h"
#include "platform/linux/linux_host.h"
#include "sim/recorder.h"
#include "sim/sim_run.h"
#include "tests/support/console_texts.h"

namespace {

constexpr int kMaxRuns = 15;
constexpr size_t kOutputSize = 4096;
constexpr int kGuardRetries = 60;

struct Child {
  pid_t pid;
  int pty;
  char output[kOutputSize + 1];  // the latest output, zero-terminated
  size_t outputLength;
};

uint64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// CPU time of a process in nanoseconds: the scheduler's own account, or user plus system ticks.
bool ProcessCpuNs(pid_t pid, uint64_t* ns) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/schedstat", static_cast<int>(pid));
  if (FILE* file = std::fopen(path, "r")) {
    unsigned long long onCpu = 0;
    const bool read = std::fscanf(file, "%llu", &onCpu) == 1;
    std::fclose(file);
    if (read) {
      *ns = onCpu;
      return true;
    }
  }
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[1024];
  const bool got = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (!got) return false;
  const char* afterName = std::strrchr(line, ')');
  if (afterName == nullptr) return false;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // Fields after the name: state, then 10 numbers, then utime and stime.
  if (std::sscanf(afterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return false;
  }
  *ns = (user + system) * (1000000000ull / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
  return true;
}

bool StartChild(char* const* argv, Child* child) {
  child->outputLength = 0;
  child->output[0] = 0;
  child->pid = forkpty(&child->pty, nullptr, nullptr, nullptr);
  if (child->pid < 0) return false;
  if (child->pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  return true;
}

// Reads what the child wrote, for at most timeoutMs; false when the child has closed the terminal.
bool Drain(Child* child, int timeoutMs) {
  struct pollfd poller = {child->pty, POLLIN, 0};
  const int ready = poll(&poller, 1, timeoutMs);
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char bytes[512];
  const ssize_t got = read(child->pty, bytes, sizeof(bytes));
  if (got <= 0) return false;
  size_t count = static_cast<size_t>(got);
  if (child->outputLength + count > kOutputSize) {
    const size_t drop = child->outputLength + count - kOutputSize;
    const size_t keep = drop < child->outputLength ? child->outputLength - drop : 0;
    std::memmove(child->output, child->output + child->outputLength - keep, keep);
    child->outputLength = keep;
    if (count > kOutputSize) count = kOutputSize;
  }
  std::memcpy(child->output + child->outputLength, bytes, count);
  child->outputLength += count;
  child->output[child->outputLength] = 0;
  return true;
}

// Waits until text appears in the child's output; false on timeout, on the end of the child's
// output, or when the single-instance guard was busy (busy is then set).
bool WaitForText(Child* child, const char* text, int timeoutMs, bool* busy) {
  const uint64_t end = MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
  while (MonotonicNs() < end) {
    if (std::strstr(child->output, text) != nullptr) return true;
    if (std::strstr(child->output, kGuardTakenStart.c_str()) != nullptr) {
      *busy = true;
      return false;
    }
    if (!Drain(child, 50)) return false;
  }
  return false;
}

void StopChild(Child* child) {
  kill(child->pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(child->pid, nullptr, WNOHANG) == child->pid) {
      close(child->pty);
      return;
    }
    usleep(10000);
  }
  kill(child->pid, SIGKILL);
  waitpid(child->pid, nullptr, 0);
  close(child->pty);
}

struct Scenario {
  const char* name;
  const char* options[4];  // after the program, null-terminated
  const char* prompts[3];  // texts to wait for before typing the key of the same place
  char keys[3];
  const char* waiting;  // the text printed when the wait has begun
};

// One measurement of a scenario: CPU seconds per wall second over windowMs; negative on failure.
double MeasureChildOnce(const char* program, const Scenario& scenario, int windowMs) {
  char* argv[6] = {};
  argv[0] = const_cast<char*>(program);
  for (int i = 0; i < 4 && scenario.options[i] != nullptr; ++i)
    argv[i + 1] = const_cast<char*>(scenario.options[i]);
  for (int attempt = 0; attempt < kGuardRetries; ++attempt) {
    Child child;
    if (!StartChild(argv, &child)) return -1;
    bool busy = false;
    bool ready = true;
    for (int i = 0; i < 3 && scenario.prompts[i] != nullptr && ready; ++i) {
      ready = WaitForText(&child, scenario.prompts[i], 10000, &busy);
      if (ready && write(child.pty, &scenario.keys[i], 1) != 1) ready = false;
    }
    if (ready) ready = WaitForText(&child, scenario.waiting, 10000, &busy);
    if (!ready) {
      StopChild(&child);
      if (!busy) {
        std::fprintf(stderr, "%s: the program did not reach the wait; its output:\n%s\n",
                     scenario.name, child.output);
        return -1;
      }
      sleep(2);  // another copy holds the guard for now
      continue;
    }
    Drain(&child, 200);  // let the wait settle
    uint64_t cpuStart = 0;
    uint64_t cpuEnd = 0;
    const uint64_t wallStart = MonotonicNs();
    const bool first = ProcessCpuNs(child.pid, &cpuStart);
    const uint64_t end = wallStart + static_cast<uint64_t>(windowMs) * 1000000u;
    for (uint64_t now = wallStart; now < end; now = MonotonicNs())
      Drain(&child, static_cast<int>((end - now) / 1000000u) + 1);
    const bool second = ProcessCpuNs(child.pid, &cpuEnd);
    const uint64_t wallEnd = MonotonicNs();
    StopChild(&child);
    if (!first || !second) return -1;
    return static_cast<double>(cpuEnd - cpuStart) / static_cast<double>(wallEnd - wallStart);
  }
  std::fprintf(stderr, "%s: the single-instance guard stayed busy\n", scenario.name);
  return -1;
}

uint64_t OwnCpuNs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const struct timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// WaitForRestart in this process, with the real clock and real pauses, against a recorder that is
// off the bus and arrives windowMs later. presenceTests receives the count of presence tests made.
double MeasureRestartInProcess(int windowMs, double* testsPerSecond) {
  auto recorder = std::make_unique<SimRecorder>();
  InstallBenchHost(true);
  ResetSimRecorder(recorder.get());
  recorder->presence.plugged = false;
  SimRun run;
  WireSimRun(&run, {.recorder = recorder.get()});
  const uint64_t cpuStart = OwnCpuNs();
  const uint64_t wallStart = MonotonicNs();
  recorder->presence.plugAtMs = LinuxNowMs() + static_cast<uint64_t>(windowMs);
  (void)WaitForRestart();  // only its cost is measured
  const uint64_t wallEnd = MonotonicNs();
  const uint64_t cpuEnd = OwnCpuNs();
  const double seconds = static_cast<double>(wallEnd - wallStart) / 1e9;
  // Every test opens each of the nine names once, the last one too.
  const double tests = static_cast<double>(recorder->log.opens) / kDeviceNameCount;
  *testsPerSecond = tests / seconds;
  return static_cast<double>(cpuEnd - cpuStart) / static_cast<double>(wallEnd - wallStart);
}

double Median(double* values, int count) {
  std::sort(values, values + count);
  return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

void Report(const char* name, double* values, int count, const char* extra) {
  const double median = Median(values, count);
  std::printf("%-58s %8.4f  (runs:", name, median);
  for (int i = 0; i < count; ++i) std::printf(" %.4f", values[i]);
  std::printf(")%s\n", extra);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = nullptr;
  int runs = 3;
  int windowMs = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--window-ms") == 0) windowMs = std::atoi(argv[i + 1]);
  }
  if (program == nullptr || runs < 1 || runs > kMaxRuns || windowMs < 100) {
    std::fprintf(stderr,
                 "usage: %s --program PATH-TO-vkupdate-sim [--runs 1-15] [--window-ms MS]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // The texts as the terminal shows them.
  const std::string notConnected = OnTerminal(kNotConnected);
  const std::string load = OnTerminal(kLoadPrompt);
  const Scenario kScenarios[] = {
      {"connection wait: vkupdate-sim --plug-after-ms never",
       {"--plug-after-ms", "never", nullptr, nullptr},
       {nullptr, nullptr, nullptr},
       {0, 0, 0},
       notConnected.c_str()},
      {"WaitForRestart: vkupdate-sim, recorder stays away",
       {"--boot-loader", "2.1", "--restart-absent-polls", "4000000000"},
       {kFirmwarePromptStart.c_str(), load.c_str(), nullptr},
       {'Y', 'L', 0},
       kReplacingFirmware.c_str()},
  };
  std::printf("CPU seconds per wall second while waiting (median of %d runs of %d ms)\n", runs,
              windowMs);
  int failures = 0;
  for (const Scenario& scenario : kScenarios) {
    double values[kMaxRuns];
    int count = 0;
    for (int run = 0; run < runs; ++run) {
      const double value = MeasureChildOnce(program, scenario, windowMs);
      if (value < 0) break;
      values[count++] = value;
    }
    if (count < runs) {
      failures++;
      continue;
    }
    Report(scenario.name, values, count, "");
  }

  double values[kMaxRuns];
  double rates[kMaxRuns];
  for (int run = 0; run < runs; ++run) values[run] = MeasureRestartInProcess(windowMs, &rates[run]);
  char extra[96];
  std::snprintf(extra, sizeof(extra), "  presence tests per second: %.0f", Median(rates, runs));
  Report("WaitForRestart: in-process, recorder back after the window", values, runs, extra);
  return failures == 0 ? 0 : 1;
}
