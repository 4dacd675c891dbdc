// The sleep of a wait between two presence tests: the program wakes when a key comes in or the
// system reports a change of its USB devices, instead of testing every millisecond.
#include <poll.h>

#include <cerrno>

#include "platform/linux/linux_host.h"

namespace {

constexpr int kMaxWatched = 16;
const LinuxDeviceWatch* gWatch = nullptr;

}  // namespace

void SetLinuxDeviceWatch(const LinuxDeviceWatch* watch) {
  gWatch = watch;
}

void LinuxWaitForChange(bool keys) {
  if (gWatch == nullptr) {
    LinuxPauseMs(1);
    return;
  }
  // What the last presence test left behind is taken in first: opening and closing a device makes
  // the descriptors readable with nothing to report, and the poll would return at once. A change
  // reported since that test ends the wait without sleeping.
  if (gWatch->takeEvents()) {
    LinuxActOnEndingRequest();
    return;
  }
  struct pollfd fds[kMaxWatched + 1];
  int count = 0;
  const int keySource = keys ? LinuxKeySourceFd() : -1;
  if (keySource >= 0) fds[count++] = {keySource, POLLIN, 0};
  const int first = count;
  count += gWatch->descriptors(fds + count, kMaxWatched);
  // A signal ends the sleep early (EINTR); the check point below acts on it.
  const int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(gWatch->longestSleepMs));
  if (ready > 0) {
    for (int i = first; i < count; ++i) {
      if (fds[i].revents != 0) {
        (void)gWatch->takeEvents();  // the next presence test looks for itself
        break;
      }
    }
  }
  LinuxActOnEndingRequest();
}
