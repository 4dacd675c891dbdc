/*
 * Starts a program under test as a child process and drives it for a test. The child runs either
 * on a pseudo-terminal or, with noTerminal, in its own session, with stdout sent to a pipe or a
 * file. Output collects in session->output through PumpOutput, which every wait calls in short
 * slices so the terminal never fills. Reap stores the exit status once. WaitForText moves
 * searchFrom past each match, so successive waits match texts in order. StopPtySession kills the
 * child and closes every descriptor.
 */
#include "tests/support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The monotonic clock, so deadlines ignore wall-clock changes.
long long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// nanosleep writes the time left back into pause, so an interrupted sleep resumes for just the
// rest.
void SleepMs(int ms) {
  struct timespec pause = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// In the child: puts fd on target, or leaves target alone when path is empty.
void RedirectInChild(const std::string& path, int flags, int target) {
  if (path.empty()) return;
  const int fd = open(path.c_str(), flags, 0644);
  // 126 marks a failure before exec, and 127 (below) marks a failed execv, so ExitCode can tell
  // the two apart.
  if (fd < 0) _exit(126);
  if (dup2(fd, target) < 0) _exit(126);
  close(fd);
}

// In the child: waits until the gate's write end is closed everywhere; no gate: goes at once.
void PassGateInChild(const int* gate) {
  if (gate == nullptr) return;
  // The child closes its own copy of the write end; otherwise that copy alone would keep the read
  // below from ever seeing end of file.
  close(gate[1]);
  char byte;
  while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(gate[0]);
}

// In the child: the network namespace (as NetworkNamespaceToEnter gave it), the signal
// dispositions that the program starts with, and its descriptors.
void PrepareChild(const PtyOptions& options, int networkNamespace) {
  // The failure is reported with a raw write to descriptor 2, not stdio, because the child sits
  // between fork and exec.
  if (!EnterNetworkNamespace(networkNamespace)) {
    static const char kStays[] =
        "cannot enter the network namespace: the program stays where the test runs\n";
    if (write(2, kStays, sizeof(kStays) - 1) < 0) {
      // nowhere to tell
    }
  }
  // An ignored disposition survives exec, so each one the test process ignores is reset here;
  // SIGKILL and SIGSTOP cannot be changed.
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (signalNumber == SIGKILL || signalNumber == SIGSTOP) continue;
    signal(signalNumber, SIG_DFL);
  }
  for (int signalNumber : options.ignoredSignals) signal(signalNumber, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  // The blocked-signal mask also survives exec, so it is emptied.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd : options.closedDescriptors) close(fd);
  // putenv stores the pointer itself; the strings in options stay valid because exec follows in
  // this same process.
  for (const std::string& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
  const struct rlimit noCore = {0, 0};  // a signal that dumps core leaves no file behind
  setrlimit(RLIMIT_CORE, &noCore);
}

// The pointers point into program and options, so both must outlive the vector. The null entry
// ends argv as execv requires.
std::vector<char*> ArgumentVector(const std::string& program, const PtyOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void Reap(PtySession* session, bool wait) {
  // Does nothing without a child or once it has been reaped, so repeated calls are harmless.
  if (session->pid <= 0 || session->exited) return;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(session->pid, &status, wait ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child still runs, and then no status is stored.
  if (got == session->pid) {
    session->exited = true;
    session->status = status;
  }
}

// A refused run prints the banner, the guard's message and the exit prompt; a test may wait for
// any part of that. Other text never comes once the guard's message is there.
bool MetGuardInstead(const std::string& current, size_t from, const std::string& awaited) {
  const std::string refused = kBanner + kGuardTaken + kPressAnyKey;
  // When the awaited text is part of what a refused run prints, seeing the guard message proves
  // nothing, so that case never counts as refusal.
  if (refused.find(awaited) != std::string::npos) return false;
  if (OnTerminal(refused).find(awaited) != std::string::npos) return false;
  return current.find(kGuardTakenStart, from) != std::string::npos;
}

int OutputFd(const PtySession& session) {
  // The terminal master if any, else the noTerminal pipe; -1 when output goes to a file.
  return session.master >= 0 ? session.master : session.pipe;
}

std::string CurrentText(const PtySession& session) {
  // Output sent to a file is never pumped, so the file is read afresh at each call.
  return session.stdoutFile.empty() ? session.output : ReadWholeFile(session.stdoutFile);
}

// Reads what the program left on a terminal whose slave side is still open here: such output
// never ends, so this stops as soon as nothing more is waiting.
void DrainOutput(PtySession* session) {
  size_t before;
  // A zero-timeout pump returns at once when nothing is waiting; the loop stops on the first pass
  // that adds nothing.
  do {
    before = session->output.size();
    PumpOutput(session, 0);
  } while (session->output.size() != before);
}

}  // namespace

bool StartPtySession(PtySession* session, const std::string& program, const PtyOptions& options) {
  *session = PtySession();
  session->stdoutFile = options.stdoutFile;
  std::vector<char*> argv = ArgumentVector(program, options);
  // Chosen in the parent, before the fork, because holding the machine's namespace takes a lock
  // that the test process itself must keep.
  const int networkNamespace = NetworkNamespaceToEnter(options.networkNamespace);
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;

  if (options.noTerminal) {
    int fds[2] = {-1, -1};
    // The pipe is made only when no stdout file is given; otherwise fds stays -1.
    if (options.stdoutFile.empty() && pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      PassGateInChild(options.startGate);
      // The child gets a session of its own, with no controlling terminal.
      if (setsid() < 0) _exit(126);
      RedirectInChild(options.stdinFile.empty() ? "/dev/null" : options.stdinFile, O_RDONLY, 0);
      if (options.stdoutFile.empty()) {
        if (dup2(fds[1], 1) < 0) _exit(126);
      } else {
        RedirectInChild(options.stdoutFile, writeFlags, 1);
      }
      RedirectInChild(options.stderrFile.empty() ? "/dev/null" : options.stderrFile, writeFlags, 2);
      PrepareChild(options, networkNamespace);
      execv(argv[0], argv.data());
      _exit(127);
    }
    session->pid = pid;
    // The parent drops the write end, so its read sees end of file once the child exits.
    if (fds[1] >= 0) close(fds[1]);
    session->pipe = fds[0];
    return true;
  }

  int outputPipe[2] = {-1, -1};
  // With stdoutToPipe, stdout goes to the pipe after any stdout file is set up, so the pipe wins,
  // while stdin and stderr stay on the terminal.
  if (options.stdoutToPipe && pipe2(outputPipe, O_CLOEXEC) != 0) return false;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, options.modes, nullptr);
  if (pid < 0) return false;
  if (pid == 0) {
    PassGateInChild(options.startGate);
    RedirectInChild(options.stdinFile, O_RDONLY, 0);
    RedirectInChild(options.stdoutFile, writeFlags, 1);
    if (outputPipe[1] >= 0 && dup2(outputPipe[1], 1) < 0) _exit(126);
    RedirectInChild(options.stderrFile, writeFlags, 2);
    PrepareChild(options, networkNamespace);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Close-on-exec, so later children of the test do not inherit the master.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  session->pid = pid;
  session->master = master;
  if (outputPipe[1] >= 0) close(outputPipe[1]);
  session->stdoutPipe = outputPipe[0];
  if (options.keepSlave) {
    // A slave kept open here means the master never reports EIO when the program ends; WaitForExit
    // then relies on reaping and DrainOutput.
    session->slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (session->slave < 0) {
      // Kills the child already started and closes what was opened.
      StopPtySession(session);
      return false;
    }
  }
  return true;
}

bool PumpOutput(PtySession* session, int timeoutMs) {
  const int fd = OutputFd(*session);
  if (fd < 0 || session->outputEnded) {
    // Nothing to read here (output goes to a file): only the program's end is news.
    Reap(session, false);
    // Sleeps at most 5 ms, so callers with longer timeouts loop.
    if (!session->exited && timeoutMs > 0) SleepMs(timeoutMs < 5 ? timeoutMs : 5);
    Reap(session, false);
    return !session->exited;
  }
  struct pollfd poller = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&poller, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  // A timeout or a poll error returns true: nothing was read, but the output is not known to have
  // ended.
  if (ready <= 0) return true;
  char buffer[4096];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    session->output.append(buffer, static_cast<size_t>(got));
  } else if (got == 0 || errno != EAGAIN) {
    session->outputEnded = true;  // a terminal reports EIO once the program has closed it
  }
  return !session->outputEnded;
}

// A match is consumed, so the same text must appear again to match later. After the program ends,
// one more search runs, because the last read may have brought the text.
bool WaitForText(PtySession* session, const std::string& text, int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  for (bool last = false;;) {
    const std::string current = CurrentText(*session);
    const size_t found = current.find(text, session->searchFrom);
    if (found != std::string::npos) {
      session->searchFrom = found + text.size();
      return true;
    }
    if (MetGuardInstead(current, session->searchFrom, text)) {
      session->metGuard = true;
      ADD_FAILURE() << "the program was refused by the single-instance guard while the test "
                       "waited for \""
                    << Visible(text)
                    << "\": another program in its network namespace holds the guard; the "
                       "output so far:\n"
                    << Visible(current);
      return false;
    }
    if (last) return false;  // the program has ended without it
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    // Reads in slices of at most 20 ms until the deadline.
    const bool more = PumpOutput(session, static_cast<int>(left < 20 ? left : 20));
    if (!more) Reap(session, false);
    // Set only when output has ended and the child has been reaped; the loop then searches once
    // more before giving up.
    last = !more && session->exited;
  }
}

bool TypeKeys(PtySession* session, const std::string& bytes) {
  if (session->master < 0) return false;
  ssize_t written;
  do {
    // One write: a partial write returns false. Bytes go in as terminal input, under the
    // terminal's modes.
    written = write(session->master, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(bytes.size());
}

bool WaitForExit(PtySession* session, int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    // Exit is checked only when no more output can come, or when a held slave keeps the output
    // from ever ending. Otherwise the pump runs on until EIO, so nothing is left unread.
    if (session->outputEnded || OutputFd(*session) < 0 || session->slave >= 0) {
      Reap(session, false);
      if (session->exited) {
        if (session->slave >= 0) DrainOutput(session);
        return true;
      }
    }
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    // Pumps in slices of at most 50 ms.
    PumpOutput(session, static_cast<int>(left < 50 ? left : 50));
  }
}

bool IsRunning(PtySession* session) {
  Reap(session, false);
  return session->pid > 0 && !session->exited;
}

// True only if the child is still running when ms have passed; output is pumped meanwhile.
bool StillRunningAfter(PtySession* session, int ms) {
  const long long deadline = NowMs() + ms;
  for (;;) {
    if (!IsRunning(session)) return false;
    const long long left = deadline - NowMs();
    if (left <= 0) return true;
    PumpOutput(session, static_cast<int>(left < 10 ? left : 10));
  }
}

int ExitCode(const PtySession& session) {
  // -1 while running, and also when a signal ended the program.
  if (!session.exited || !WIFEXITED(session.status)) return -1;
  return WEXITSTATUS(session.status);
}

int EndingSignal(const PtySession& session) {
  // 0 while running, and also when the program exited normally.
  if (!session.exited || !WIFSIGNALED(session.status)) return 0;
  return WTERMSIG(session.status);
}

bool ReadPipeUntil(PtySession* session, const std::string& text, std::string* read, int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  // Stops when text appears anywhere in *read, including what it held before the call. False on
  // the deadline, with no pipe, or at the pipe's end.
  while (read->find(text) == std::string::npos) {
    const long long left = deadline - NowMs();
    if (left <= 0 || session->stdoutPipe < 0) return false;
    PumpOutput(session, 0);  // the terminal must not fill up meanwhile
    struct pollfd poller = {session->stdoutPipe, POLLIN, 0};
    if (poll(&poller, 1, static_cast<int>(left < 20 ? left : 20)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(session->stdoutPipe, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    read->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool ReadTerminalModes(const PtySession& session, struct termios* modes) {
  // The kept slave if any, otherwise the master.
  const int fd = session.slave >= 0 ? session.slave : session.master;
  return fd >= 0 && tcgetattr(fd, modes) == 0;
}

bool WaitForTerminalModes(const PtySession& session, bool (*predicate)(const struct termios&),
                          int timeoutMs) {
  // Checks at least once, even with a zero timeout, then polls every 2 ms.
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    struct termios modes;
    if (ReadTerminalModes(session, &modes) && predicate(modes)) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(2);
  }
}

void StopPtySession(PtySession* session) {
  // SIGKILL, then a blocking reap, so no zombie is left. Every descriptor is set to -1, so a
  // second call does nothing more.
  if (session->pid > 0 && !session->exited) {
    kill(session->pid, SIGKILL);
    Reap(session, true);
  }
  if (session->slave >= 0) close(session->slave);
  if (session->master >= 0) close(session->master);
  if (session->pipe >= 0) close(session->pipe);
  if (session->stdoutPipe >= 0) close(session->stdoutPipe);
  session->slave = -1;
  session->master = -1;
  session->pipe = -1;
  session->stdoutPipe = -1;
}

// Builds terminal modes unlike the defaults and reads them back as the kernel keeps them. If
// openpty fails, the result is all zeros.
struct termios UnusualUserModes() {
  int master = -1;
  int slave = -1;
  struct termios modes;
  std::memset(&modes, 0, sizeof(modes));
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &modes);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL | ECHOKE);
    modes.c_cc[VMIN] = 4;
    modes.c_cc[VTIME] = 3;
    modes.c_cc[VERASE] = 0x08;
    modes.c_cc[VKILL] = 0x0B;
    tcsetattr(slave, TCSANOW, &modes);
    tcgetattr(slave, &modes);  // as the system keeps them
    close(slave);
    close(master);
  }
  return modes;
}

bool SameModes(const struct termios& a, const struct termios& b) {
  // Only the four flag words and the control characters are compared.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// Makes control bytes readable in failure messages: "a\r\n" followed by an escape byte becomes
// a\r\n, a real line break, then \x1B. Keeping a line break after each \n keeps long output
// readable.
std::string Visible(const std::string& text) {
  std::string shown;
  for (const char character : text) {
    const auto c = static_cast<unsigned char>(character);
    if (c == '\n') {
      shown += "\\n\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02X", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::string ReadWholeFile(const std::string& path) {
  // Binary mode, so the bytes come back exactly as the program wrote them.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}
