#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Makes a new network namespace in a child process and opens it here, so that this process and
// its threads stay where they are. Returns the descriptor, or -1 with the error in *error.
int MakeNetworkNamespace(int* error) {
  int status[2];
  int release[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  if (pipe2(release, O_CLOEXEC) != 0) {
    *error = errno;
    close(status[0]);
    close(status[1]);
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    *error = errno;
    for (int fd : {status[0], status[1], release[0], release[1]}) close(fd);
    return -1;
  }
  if (child == 0) {
    // Reports unshare's error (0: made), then stays until the parent has opened the namespace.
    close(status[0]);
    close(release[1]);
    const int made = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    if (write(status[1], &made, sizeof(made)) != static_cast<ssize_t>(sizeof(made))) _exit(1);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(status[1]);
  close(release[0]);
  int made = -1;
  ssize_t got;
  do {
    got = read(status[0], &made, sizeof(made));
  } while (got < 0 && errno == EINTR);
  int fd = -1;
  if (got != static_cast<ssize_t>(sizeof(made))) {
    *error = ECHILD;
  } else if (made != 0) {
    *error = made;
  } else {
    const std::string path = "/proc/" + std::to_string(child) + "/ns/net";
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) *error = errno;
  }
  close(status[0]);
  close(release[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace

bool NetworkNamespacesAvailable() {
  static const bool available = [] {
    int error = 0;
    const int fd = MakeNetworkNamespace(&error);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::fprintf(stderr,
                 "No network namespace can be made here (%s): the programs under test run in "
                 "the machine's own and share its single-instance guard, so a copy of the "
                 "updater running elsewhere on this machine refuses them.\n",
                 std::strerror(error));
    return false;
  }();
  return available;
}

void HoldMachineNamespace() {
  static bool held = false;
  if (held) return;
  // One file for the machine, whatever the build or the user: the guard is the machine's. A lock
  // needs no right to write, so a file made by another user serves as well.
  const int fd =
      open("/tmp/vkupdate-tests-machine-namespace.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open the lock of the machine's namespace (%s): not waited for\n",
                 std::strerror(errno));
    return;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "cannot lock the machine's namespace (%s): not waited for\n",
                   std::strerror(errno));
      break;
    }
  }
  held = true;  // the descriptor stays open, and the lock held, until the process ends
}

int NetworkNamespaceToEnter(int place) {
  if (place == kOwnNetworkNamespace && !NetworkNamespacesAvailable())
    place = kMachineNetworkNamespace;
  if (place == kMachineNetworkNamespace) HoldMachineNamespace();
  return place;
}

bool EnterNetworkNamespace(int place) {
  if (place == kMachineNetworkNamespace) return true;
  if (place == kOwnNetworkNamespace) return unshare(CLONE_NEWNET) == 0;
  return setns(place, CLONE_NEWNET) == 0;
}

SharedNetworkNamespace::SharedNetworkNamespace() {
  if (!NetworkNamespacesAvailable()) {
    HoldMachineNamespace();
    return;
  }
  int error = 0;
  const int made = MakeNetworkNamespace(&error);
  if (made >= 0) {
    fd = made;
  } else {
    std::fprintf(stderr, "cannot make a network namespace (%s): the machine's is used\n",
                 std::strerror(error));
    HoldMachineNamespace();
  }
}

SharedNetworkNamespace::~SharedNetworkNamespace() {
  if (fd >= 0) close(fd);
}
