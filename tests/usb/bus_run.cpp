#include "tests/usb/bus_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/support/console_texts.h"
#include "tests/support/network_namespace.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

// Where no network namespace can be made the program runs in the machine's and meets its
// single-instance guard, which other copies of the updater hold while they run: the run then
// waits until the name is free (the guard is a socket name in the abstract namespace).
void WaitForFreeGuard(Clock::time_point deadline) {
  static const char kName[] = "DorvanKesh";
  while (Clock::now() < deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, kName, sizeof(kName) - 1);
    const socklen_t size =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof(kName));
    const bool free = bind(fd, reinterpret_cast<struct sockaddr*>(&address), size) == 0;
    close(fd);
    if (free) return;
    usleep(50000);
  }
}

// The awaited text never comes once the guard's refusal is there, unless it is part of what a
// refused run prints.
bool MetGuardInstead(const std::string& output, size_t from, const std::string& awaited) {
  const std::string refused = kBanner + kGuardTaken + kPressAnyKey;
  return refused.find(awaited) == std::string::npos &&
         output.find(kGuardTakenStart, from) != std::string::npos;
}

// The files of the data folder under stateHome, by name.
std::map<std::string, std::string> DataFilesUnder(const std::string& stateHome) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::path(stateHome) / "vkupdate";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  return files;
}

[[noreturn]] void StartChild(const std::string& program, const std::string& errorsPath,
                             const std::string& stateHome, const std::string& deniedNode,
                             const RunOptions& options, int networkNamespace) {
  // umockdev's preload reaches the testbed through unix sockets bound to paths in the testbed's
  // folder, which a process finds from any network namespace.
  EnterNetworkNamespace(networkNamespace);
  const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errors >= 0) dup2(errors, STDERR_FILENO);
  std::string preload = "libumockdev-preload.so.0";
  if (!deniedNode.empty()) {
    preload = std::string(DENY_OPEN_LIBRARY) + ":" + preload;
    setenv("VKUPDATE_TEST_DENY_NODE", deniedNode.c_str(), 1);
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // A sanitizer runtime that is not loaded first would refuse to start under the preload.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = "verify_asan_link_order=0";
  if (asan != nullptr && *asan != 0) asanOptions = std::string(asan) + ":" + asanOptions;
  setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  // The copies of block 0 and the record of updates go to the run's own folder.
  setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
  for (const std::string& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  std::perror("exec");
  _exit(127);
}

}  // namespace

BusRun RunOnBus(EmulatedBus* bus, const std::string& program, const std::vector<Cue>& cues,
                const RunOptions& options) {
  BusRun result;
  const char* tmp = std::getenv("TMPDIR");
  char errorsPath[4096];
  std::snprintf(errorsPath, sizeof(errorsPath), "%s/vkupdate-errors-XXXXXX",
                tmp != nullptr ? tmp : "/tmp");
  const int errorsFd = mkstemp(errorsPath);
  if (errorsFd < 0) {
    result.failure = "cannot create the file for standard error";
    return result;
  }
  close(errorsFd);
  const std::string stateHome = std::string(errorsPath) + "-state";
  mkdir(stateHome.c_str(), 0700);

  // The program's bytes pass unchanged (no output processing); keys arrive one by one.
  struct termios modes;
  std::memset(&modes, 0, sizeof(modes));
  cfmakeraw(&modes);
  modes.c_cc[VMIN] = 1;
  int master = -1;
  // A network namespace of its own: no copy of the updater elsewhere on the machine holds its
  // single-instance guard.
  const int networkNamespace = NetworkNamespaceToEnter(kOwnNetworkNamespace);
  if (networkNamespace == kMachineNetworkNamespace) {
    WaitForFreeGuard(Clock::now() + std::chrono::seconds(120));
  }
  const auto start = Clock::now();
  const pid_t child = forkpty(&master, nullptr, &modes, nullptr);
  if (child < 0) {
    result.failure = "forkpty failed";
    return result;
  }
  if (child == 0)
    StartChild(program, errorsPath, stateHome, bus->deniedNode, options, networkNamespace);

  size_t cue = 0;
  size_t searchFrom = 0;
  bool unplugged = false;
  bool restartedOnce = false;
  Clock::time_point replugAt;
  BusDevice* restarting = nullptr;
  int status = 0;
  bool reaped = false;
  bool outputOpen = true;
  const auto deadline = start + std::chrono::milliseconds(options.timeoutMs);
  while (outputOpen || !reaped) {
    if (Clock::now() > deadline) {
      result.failure = "timed out at cue " + std::to_string(cue);
      kill(child, SIGKILL);
      break;
    }
    struct pollfd fds[2] = {{master, POLLIN, 0}, {bus->restartPipe[0], POLLIN, 0}};
    poll(fds, outputOpen ? 2 : 1, 5);
    if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char chunk[4096];
      const ssize_t got = read(master, chunk, sizeof(chunk));
      if (got > 0) {
        result.output.append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        outputOpen = false;  // the slave side has closed: the program has ended
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      char byte;
      while (read(bus->restartPipe[0], &byte, 1) == 1) {
        if (byte == kBusUnplugByte) {
          BusDevice* pulled = RecorderDevice(bus);
          if (pulled != nullptr && !unplugged) UnplugDevice(bus, pulled);
          continue;
        }
        restarting = RecorderDevice(bus);
        if (restarting != nullptr && !unplugged) {
          UnplugDevice(bus, restarting);
          unplugged = true;
          if (options.whileFirstRestart && !restartedOnce) options.whileFirstRestart();
          restartedOnce = true;
          replugAt = Clock::now() + std::chrono::milliseconds(options.offBusMs);
        }
      }
    }
    if (unplugged && Clock::now() >= replugAt) {
      PlugDevice(bus, restarting->productId, restarting->port, true, true);
      unplugged = false;
    }
    while (cue < cues.size()) {
      const size_t at = result.output.find(cues[cue].await, searchFrom);
      if (at == std::string::npos) {
        if (result.failure.empty() && MetGuardInstead(result.output, searchFrom, cues[cue].await)) {
          result.failure = "refused by the single-instance guard at cue " + std::to_string(cue) +
                           " (" + cues[cue].await +
                           "): another program in its network namespace holds the guard";
          kill(child, SIGKILL);
        }
        break;
      }
      searchFrom = at + cues[cue].await.size();
      if (cues[cue].action) cues[cue].action();
      if (!cues[cue].keys.empty() &&
          write(master, cues[cue].keys.data(), cues[cue].keys.size()) < 0) {
        result.failure = "cannot type keys";
      }
      ++cue;
    }
    if (!reaped && waitpid(child, &status, WNOHANG) == child) reaped = true;
  }
  if (!reaped) waitpid(child, &status, 0);
  close(master);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.ended = WIFEXITED(status);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.failure.empty() && cue < cues.size()) {
    result.failure = "ended before cue " + std::to_string(cue) + " (" + cues[cue].await + ")";
  }
  result.errors = ReadFile(errorsPath);
  unlink(errorsPath);
  result.dataFiles = DataFilesUnder(stateHome);
  result.dataFolder = stateHome + "/vkupdate";
  std::error_code ignored;
  std::filesystem::remove_all(stateHome, ignored);
  return result;
}
