// The ending signals (every catchable signal whose default action ends the process: Linux's
// ending requests), held under the write hold and otherwise ending the program with the terminal
// put back; SIGXFSZ
// ignored, so that a file write past the size limit fails with an error the program reports; the
// job-control stop and continue; and the last resorts (the fault signals, SIGABRT,
// std::terminate) that put the terminal back and then take their default action.
#include "platform/linux/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/ending_requests.h"
#include "platform/linux/linux_host.h"

namespace {

// Whatever sends them (Ctrl+C, kill, timeout -s, a CPU time limit), each ends the process by
// default: they are one kind here. The real-time signals join them at start. SIGPIPE is not
// among them: it is ignored from the start (output that goes away is dropped).
constexpr int kEndingSignals[] = {SIGINT,    SIGQUIT, SIGTERM, SIGHUP, SIGUSR1,   SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR, SIGSTKFLT, SIGIO};
// Faults (and their kind sent by kill): the terminal goes back, then the default action, core
// dump included.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

EndingRequests gRequests = {0, 0, 0, 0, 0};
void (*gEndHook)() = nullptr;
int gWake[2] = {-1, -1};  // a byte in it: a kept signal waits for a check point
char gHeldMessage[320];
size_t gHeldMessageLength = 0;
std::terminate_handler gPreviousTerminate = nullptr;

sigset_t EndingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : kEndingSignals) sigaddset(&set, signalNumber);
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber)
    sigaddset(&set, signalNumber);
  return set;
}

void SetDisposition(int signalNumber, void (*handler)(int), int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  action.sa_flags = flags;
  action.sa_mask = EndingSet();  // one ending handler at a time
  sigaction(signalNumber, &action, nullptr);
}

// Ends the process by signalNumber as its default action does: the exit status shows the signal.
[[noreturn]] void EndBySignal(int signalNumber) {
  RestoreLinuxTerminal();
  SetDisposition(signalNumber, SIG_DFL, 0);
  raise(signalNumber);  // pending while it is blocked, then delivered below
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signalNumber);  // only when the signal could not end the process
}

void ActOn(int signalNumber) {
  // Signals stay open while the hook runs: the same wish again ends the process at once.
  BeginEnding(&gRequests);
  RunEndsByRequest();  // the run's record of the update, before the program's own end
  if (gEndHook != nullptr) gEndHook();
  EndBySignal(signalNumber);
}

void OnEndingSignal(int signalNumber) {
  const int savedErrno = errno;
  switch (TakeEndingRequest(&gRequests, signalNumber)) {
    case EndingDecision::kEndAtOnce:
      EndBySignal(signalNumber);
    case EndingDecision::kHoldAndTell:
      if (write(STDERR_FILENO, gHeldMessage, gHeldMessageLength) < 0) {
      }
      break;
    case EndingDecision::kKeep:
      if (write(gWake[1], "!", 1) < 0) {
      }
      break;
  }
  errno = savedErrno;
}

void OnStop(int) {
  const int savedErrno = errno;
  PutTerminalBackForStop();
  // The default action stops the process; a process group that no shell watches ignores it.
  SetDisposition(SIGTSTP, SIG_DFL, 0);
  raise(SIGTSTP);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Continued.
  sigprocmask(SIG_BLOCK, &only, nullptr);
  SetDisposition(SIGTSTP, OnStop, SA_RESTART);
  TakeTerminalAfterContinue();
  errno = savedErrno;
}

void OnContinue(int) {
  const int savedErrno = errno;
  TakeTerminalAfterContinue();
  errno = savedErrno;
}

// A fault returns to the instruction that caused it, which faults again under the default
// action; a sent one is pending while the handler runs and delivered when it returns.
void OnFault(int signalNumber) {
  RestoreLinuxTerminal();
  SetDisposition(signalNumber, SIG_DFL, 0);
  raise(signalNumber);
}

void OnTerminate() {
  RestoreLinuxTerminal();
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  std::abort();
}

// Installs handler unless the program was started with signalNumber ignored (or something
// before it, a sanitizer for instance, handles it already).
void HandleUnlessIgnored(int signalNumber, void (*handler)(int), int flags = 0) {
  struct sigaction current;
  if (sigaction(signalNumber, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return;
  // Interrupted reads and writes of the recorder go on; poll and the pause return early anyway.
  SetDisposition(signalNumber, handler, SA_RESTART | flags);
}

}  // namespace

void StartSignalHandlers(const char* programName) {
  const int length = std::snprintf(gHeldMessage, sizeof(gHeldMessage),
                                   "%s: the recorder is being written; the program ends when this "
                                   "step is done. Send the signal again to end it at once.\n",
                                   programName);
  gHeldMessageLength =
      length < 0 ? 0
                 : (static_cast<size_t>(length) < sizeof(gHeldMessage) ? static_cast<size_t>(length)
                                                                       : sizeof(gHeldMessage) - 1);
  if (gWake[0] < 0 && pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) {
    gWake[0] = -1;
    gWake[1] = -1;
  }
  gPreviousTerminate = std::set_terminate(OnTerminate);
  // A stack overflow still reaches the fault handler.
  static char alternateStack[64 * 1024];
  stack_t stack;
  std::memset(&stack, 0, sizeof(stack));
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof(alternateStack);
  const bool haveStack = sigaltstack(&stack, nullptr) == 0;
  for (int signalNumber : kFaultSignals)
    HandleUnlessIgnored(signalNumber, OnFault, haveStack ? SA_ONSTACK : 0);
  for (int signalNumber : kEndingSignals) HandleUnlessIgnored(signalNumber, OnEndingSignal);
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber)
    HandleUnlessIgnored(signalNumber, OnEndingSignal);
  // A write past the file-size limit fails with EFBIG instead of ending the process unseen.
  signal(SIGXFSZ, SIG_IGN);
  HandleUnlessIgnored(SIGTSTP, OnStop);
  HandleUnlessIgnored(SIGCONT, OnContinue);
}

int EndingRequestWakeFd() {
  return gWake[0];
}

void SetLinuxEndHook(void (*hook)()) {
  gEndHook = hook;
  gRequests.keepForCheck = hook != nullptr ? 1 : 0;
}

void LinuxActOnEndingRequest() {
  const int due = DueEndingRequest(gRequests);
  if (due != 0) ActOn(due);
}

void LinuxTakeWriteHold() {
  const sigset_t ending = EndingSet();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  const bool began = TakeWriteHold(&gRequests);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  // A signal kept from before the hold ends the program before the recorder is touched.
  if (!began) LinuxActOnEndingRequest();
}

void LinuxGiveBackWriteHold() {
  const sigset_t ending = EndingSet();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  const int held = GiveBackWriteHold(&gRequests);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (held != 0) ActOn(held);
}
