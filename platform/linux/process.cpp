// The process at start, output, the single-instance guard, the program's own file and path, the
// pause and the clock on Linux.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace {

// The program's own file, opened at start, and the path it had then.
int gProgramFile = -1;
char gProgramPath[4096];
bool gProgramPathKept = false;

bool ReadOwnPath(char* path, size_t size) {
  if (size == 0) return false;
  const ssize_t length = readlink("/proc/self/exe", path, size - 1);
  if (length < 0) {
    path[0] = 0;
    return false;
  }
  path[length] = 0;
  return true;
}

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
// signal that ends the process loses nothing. The bytes go out as they stand; output that cannot
// be written (a closed pipe) is dropped.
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

void StartLinuxProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);  // the lowest free descriptor: this one
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // The running program's own file, whatever happens to its path later.
  gProgramPathKept = ReadOwnPath(gProgramPath, sizeof(gProgramPath));
  gProgramFile = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}

bool LinuxGetProgramPath(char* path, size_t size) {
  if (size == 0) return false;
  if (!gProgramPathKept) return ReadOwnPath(path, size);
  const size_t length = std::strlen(gProgramPath);
  if (length >= size) {
    path[0] = 0;
    return false;
  }
  std::memcpy(path, gProgramPath, length + 1);
  return true;
}

ResourceResult LinuxReadProgramResource(const char* programPath, const char* name, uint8_t* image,
                                        size_t size) {
  if (gProgramPathKept && std::strcmp(programPath, gProgramPath) == 0) {
    return ReadElfResourceFrom(gProgramFile, name, image, size);
  }
  return LinuxReadElfResource(programPath, name, image, size);
}

ResourceResult LinuxReadProgramDigestRecord(const char* programPath, char* text, size_t capacity,
                                            size_t* length) {
  if (gProgramPathKept && std::strcmp(programPath, gProgramPath) == 0) {
    return ReadElfRecordFrom(gProgramFile, kDigestRecordName, text, capacity, length);
  }
  return LinuxReadElfDigestRecord(programPath, text, capacity, length);
}

// The pause is a check point for an ending signal kept for the end hook.
void LinuxPauseMs(uint32_t milliseconds) {
  struct timespec pause = {static_cast<time_t>(milliseconds / 1000),
                           static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  LinuxActOnEndingRequest();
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
                                         .readResource = LinuxReadProgramResource,
                                         .readDigestRecord = LinuxReadProgramDigestRecord,
                                         .takeWriteHold = LinuxTakeWriteHold,
                                         .giveBackWriteHold = LinuxGiveBackWriteHold,
                                         .waitForChange = LinuxWaitForChange,
                                         .consoleClosesAtEnd = nullptr,
                                         .restartWaitIsLong = nullptr,
                                         .dataFolderPath = LinuxDataFolderPath,
                                         .writeNewDataFile = LinuxWriteNewDataFile,
                                         .appendDataLine = LinuxAppendDataLine,
                                         .listDataFiles = LinuxListDataFiles,
                                         .readDataFile = LinuxReadDataFile,
                                         .utcSeconds = LinuxUtcSeconds,
                                         .runEndsByRequest = nullptr};
  return kServices;
}
