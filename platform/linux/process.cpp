// Output, the single-instance guard, the program's own path and the clock on Linux.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace {

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

// Written straight to the file descriptor: nothing is held back, on a terminal or in a file, and a
// signal that ends the process loses nothing. The bytes go out as they stand.
void LinuxWriteOutput(const char* text, size_t length) {
  WriteAll(STDOUT_FILENO, text, length);
}

void LinuxWriteError(const char* text, size_t length) {
  WriteAll(STDERR_FILENO, text, length);
}

// The guard is a socket bound to a name in the abstract namespace: one name for every user of
// the machine, and the system frees it when the process ends, however it ends.
GuardResult LinuxCreateGuard(const char* name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return GuardResult::kFailed;
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const size_t nameLength = std::strlen(name);
  if (nameLength + 1 >= sizeof(address.sun_path)) {
    close(fd);
    return GuardResult::kFailed;
  }
  std::memcpy(address.sun_path + 1, name, nameLength);  // sun_path[0] == 0: abstract
  const socklen_t size =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + nameLength);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), size) == 0)
    return GuardResult::kCreated;
  const int error = errno;
  close(fd);
  return error == EADDRINUSE ? GuardResult::kAlreadyExists : GuardResult::kFailed;
}

bool LinuxGetProgramPath(char* path, size_t size) {
  if (size == 0) return false;
  const ssize_t length = readlink("/proc/self/exe", path, size - 1);
  if (length < 0) {
    path[0] = 0;
    return false;
  }
  path[length] = 0;
  return true;
}

void LinuxPauseMs(uint32_t milliseconds) {
  struct timespec pause = {static_cast<time_t>(milliseconds / 1000),
                           static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

uint64_t LinuxNowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

const HostServices& LinuxHostServices() {
  static const HostServices kServices = {.writeOutput = LinuxWriteOutput,
                                         .writeError = LinuxWriteError,
                                         .readKeyCode = LinuxReadKeyCode,
                                         .keyWaiting = LinuxKeyWaiting,
                                         .createGuard = LinuxCreateGuard,
                                         .getProgramPath = LinuxGetProgramPath,
                                         .pauseMs = LinuxPauseMs,
                                         .nowMs = LinuxNowMs,
                                         .readResource = LinuxReadElfResource,
                                         .holdEndingSignals = LinuxHoldEndingSignals,
                                         .releaseEndingSignals = LinuxReleaseEndingSignals};
  return kServices;
}
