// Keys from the controlling terminal, one key press at a time, and the terminal's settings kept
// as they were found whatever the end of the process, also across a stop and continue.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/key_decoder.h"
#include "platform/linux/linux_host.h"
#include "platform/linux/signals.h"

namespace {

// A lone Esc is told from the start of a key sequence by the pause after it.
constexpr int kEscapeWaitMs = 40;
constexpr size_t kPendingSize = 64;

int gTty = -1;
bool gNoMoreKeys = false;  // no terminal, or it reported end of input
struct termios gSaved;
volatile sig_atomic_t gSavedValid = 0;
// The program's own settings, while they are wanted (from the start to the final restore); the
// continue handler sets them again.
struct termios gOwn;
volatile sig_atomic_t gOwnWanted = 0;

uint8_t gPending[kPendingSize];  // bytes read but not yet decoded
size_t gPendingCount = 0;
uint16_t gCodes[4];  // decoded codes not yet handed out
int gCodeCount = 0;

// Settings may be changed only by the terminal's foreground process group: anyone else would be
// stopped by SIGTTOU, and would overwrite the settings of the shell or job in front.
bool InForeground() {
  const pid_t front = tcgetpgrp(gTty);
  return front < 0 || front == getpgrp();
}

void ApplyModes(bool signalKeys) {
  if (!gSavedValid) return;
  struct termios modes = gSaved;
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  if (signalKeys) {
    modes.c_lflag |= ISIG;
  } else {
    modes.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  }
  // Ctrl+S and Ctrl+Q are keys, not output flow control.
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  // The continue handler must never see half of the new settings.
  sigset_t jobControl;
  sigemptyset(&jobControl);
  sigaddset(&jobControl, SIGTSTP);
  sigaddset(&jobControl, SIGCONT);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &jobControl, &before);
  gOwn = modes;
  gOwnWanted = 1;
  if (InForeground()) tcsetattr(gTty, TCSANOW, &gOwn);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Reads what the terminal has, waiting at most timeoutMs (-1: until a byte comes).
void FillPending(int timeoutMs) {
  if (gTty < 0 || gNoMoreKeys || gPendingCount == kPendingSize) return;
  // The second descriptor wakes the wait for a kept ending signal: a check point.
  struct pollfd pollers[2] = {{gTty, POLLIN, 0}, {EndingRequestWakeFd(), POLLIN, 0}};
  int ready;
  for (;;) {
    ready = poll(pollers, pollers[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      LinuxActOnEndingRequest();
      continue;
    }
    if (ready > 0 && pollers[1].revents != 0) {
      LinuxActOnEndingRequest();
      char drained[16];
      while (read(pollers[1].fd, drained, sizeof(drained)) > 0) {
      }
      if (pollers[0].revents == 0) continue;
    }
    break;
  }
  if (ready <= 0) {
    if (ready < 0) gNoMoreKeys = true;
    return;
  }
  ssize_t got;
  do {
    got = read(gTty, gPending + gPendingCount, kPendingSize - gPendingCount);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) gNoMoreKeys = true;
    return;
  }
  gPendingCount += static_cast<size_t>(got);
}

// Decodes one key from the pending bytes; waitForKey lets it block until one arrives.
bool DecodePending(bool waitForKey) {
  for (;;) {
    if (gPendingCount == 0) {
      if (!waitForKey)
        FillPending(0);
      else
        FillPending(-1);
      if (gPendingCount == 0) return false;
    }
    uint16_t codes[2];
    int count = 0;
    size_t used = DecodeKey(gPending, gPendingCount, gNoMoreKeys, codes, &count);
    if (used == 0) {
      const size_t before = gPendingCount;
      FillPending(kEscapeWaitMs);
      if (gPendingCount == before)
        used = DecodeKey(gPending, gPendingCount, true, codes, &count);
      else
        continue;
    }
    std::memmove(gPending, gPending + used, gPendingCount - used);
    gPendingCount -= used;
    for (int i = 0; i < count; ++i) gCodes[gCodeCount++] = codes[i];
    return count > 0;
  }
}

uint16_t TakeCode() {
  const uint16_t code = gCodes[0];
  std::memmove(gCodes, gCodes + 1, sizeof(gCodes[0]) * static_cast<size_t>(gCodeCount - 1));
  --gCodeCount;
  return code;
}

}  // namespace

void StartLinuxHost(const char* programName) {
  StartSignalHandlers(programName);
  gTty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (gTty < 0) {
    gNoMoreKeys = true;
    return;
  }
  if (tcgetattr(gTty, &gSaved) == 0) {
    gSavedValid = 1;
    std::atexit(RestoreLinuxTerminal);
    ApplyModes(true);
  }
}

void RestoreLinuxTerminal() {
  gOwnWanted = 0;
  if (gSavedValid && InForeground()) tcsetattr(gTty, TCSANOW, &gSaved);
}

void PutTerminalBackForStop() {
  if (gSavedValid && gOwnWanted && InForeground()) tcsetattr(gTty, TCSANOW, &gSaved);
}

void TakeTerminalAfterContinue() {
  if (gSavedValid && gOwnWanted && InForeground()) tcsetattr(gTty, TCSANOW, &gOwn);
}

uint16_t LinuxReadKeyCode() {
  if (gCodeCount == 0) {
    ApplyModes(false);  // Ctrl+C is a key while a key is read
    while (gCodeCount == 0 && DecodePending(true)) {
    }
    ApplyModes(true);
  }
  if (gCodeCount == 0) gCodes[gCodeCount++] = kEndOfKeysCode;  // nothing to read from
  return TakeCode();
}

int LinuxKeySourceFd() {
  return gNoMoreKeys ? -1 : gTty;
}

bool LinuxKeyWaiting() {
  if (gCodeCount > 0) return true;
  if (DecodePending(false)) return true;
  // No key can ever come: the read gives its end-of-keys code at once.
  return gNoMoreKeys && gPendingCount == 0;
}
