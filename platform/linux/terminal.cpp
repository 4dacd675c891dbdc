// Keys from the controlling terminal, one key press at a time, and the terminal's settings kept
// as they were found whatever the end of the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/linux/key_decoder.h"
#include "platform/linux/linux_host.h"

namespace {

// A lone Esc is told from the start of a key sequence by the pause after it.
constexpr int kEscapeWaitMs = 40;
constexpr size_t kPendingSize = 64;

int gTty = -1;
bool gNoMoreKeys = false;  // no terminal, or it reported end of input
struct termios gSaved;
volatile sig_atomic_t gSavedValid = 0;

uint8_t gPending[kPendingSize];  // bytes read but not yet decoded
size_t gPendingCount = 0;
uint16_t gCodes[4];  // decoded codes not yet handed out
int gCodeCount = 0;

void ApplyModes(bool signalKeys) {
  if (!gSavedValid) return;
  struct termios modes = gSaved;
  modes.c_lflag &= ~(ICANON | ECHO);
  if (signalKeys) {
    modes.c_lflag |= ISIG;
  } else {
    modes.c_lflag &= ~ISIG;
  }
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  tcsetattr(gTty, TCSANOW, &modes);
}

void OnEndingSignal(int signalNumber) {
  if (gSavedValid) tcsetattr(gTty, TCSANOW, &gSaved);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Reads what the terminal has, waiting at most timeoutMs (-1: until a byte comes).
void FillPending(int timeoutMs) {
  if (gTty < 0 || gNoMoreKeys || gPendingCount == kPendingSize) return;
  struct pollfd poller = {gTty, POLLIN, 0};
  int ready;
  do {
    ready = poll(&poller, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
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

void StartLinuxHost() {
  gTty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (gTty < 0) {
    gNoMoreKeys = true;
    return;
  }
  if (tcgetattr(gTty, &gSaved) == 0) {
    gSavedValid = 1;
    std::atexit(RestoreLinuxTerminal);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
      sigaction(signalNumber, &action, nullptr);
    }
    ApplyModes(true);
  }
}

void RestoreLinuxTerminal() {
  if (gSavedValid) tcsetattr(gTty, TCSANOW, &gSaved);
}

uint16_t LinuxReadKeyCode() {
  if (gCodeCount == 0) {
    ApplyModes(false);  // Ctrl+C is a key while a key is read
    while (gCodeCount == 0 && DecodePending(true)) {
    }
    ApplyModes(true);
  }
  if (gCodeCount == 0) {
    // Nothing to read from: a key without a character that no prompt accepts.
    gCodes[gCodeCount++] = 0;
    gCodes[gCodeCount++] = kSecondCodeUnknown;
  }
  return TakeCode();
}

bool LinuxKeyWaiting() {
  if (gCodeCount > 0) return true;
  return DecodePending(false);
}

void LinuxHoldEndingSignals() {}
void LinuxReleaseEndingSignals() {}
