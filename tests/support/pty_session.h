// Runs a program in a real pseudo-terminal (or in a new session without any terminal), types
// keys into it and collects everything that it writes until it ends.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

#include "tests/support/console_texts.h"
#include "tests/support/network_namespace.h"

struct PtyOptions {
  std::vector<std::string> args;          // after the program path
  std::string stdinFile;                  // empty: standard input is the terminal
  std::string stdoutFile;                 // empty: the terminal (or, without one, a pipe read here)
  std::string stderrFile;                 // empty: the terminal (or, without one, /dev/null)
  bool noTerminal = false;                // a new session with no controlling terminal at all
  const struct termios* modes = nullptr;  // the terminal's settings at start; null: the defaults
  // A pipe: the program is started only once the pipe's write end is closed everywhere, so that
  // several sessions can be released at the same moment. The caller closes both ends after the
  // last start.
  const int* startGate = nullptr;
  // Keeps the terminal's slave side open here, so that its settings can still be read after the
  // program has ended. The output then never ends by itself: WaitForExit watches the program.
  bool keepSlave = false;
  // Standard output is a pipe whose read end is PtySession::stdoutPipe (with a terminal only).
  bool stdoutToPipe = false;
  // Signals that the program starts with ignored, as under nohup. Every other signal starts at
  // its default disposition, unblocked, whatever the test runner had.
  std::vector<int> ignoredSignals;
  // Descriptors that are closed when the program starts (0 to 2).
  std::vector<int> closedDescriptors;
  std::vector<std::string> environment;  // NAME=VALUE added to the program's environment
  // The network namespace that the program runs in, and so the single-instance guard that it
  // meets (see network_namespace.h): one of its own unless told otherwise.
  int networkNamespace = kOwnNetworkNamespace;
};

struct PtySession {
  pid_t pid = -1;
  int master = -1;         // the terminal's master side; -1 without a terminal
  int slave = -1;          // the slave side, with keepSlave only
  int pipe = -1;           // without a terminal: the read end of standard output
  int stdoutPipe = -1;     // with stdoutToPipe: the read end of standard output
  std::string output;      // every byte read from the terminal or the pipe, in order
  std::string stdoutFile;  // when standard output goes to a file, WaitForText looks there
  size_t searchFrom = 0;   // WaitForText looks for text behind its last match
  bool outputEnded = false;
  bool metGuard = false;  // WaitForText found the guard's refusal instead of its text
  bool exited = false;
  int status = 0;  // from waitpid once exited
};

// Starts program with the options; the terminal starts with the system's default settings.
bool StartPtySession(PtySession* session, const std::string& program, const PtyOptions& options);
// Waits until text has appeared behind the last match (on a terminal: as the terminal shows it,
// so give it already translated, see OnTerminal). False on timeout or when the program ended
// without it. The guard's refusal ("Close all other digital recorder applications...") where
// other text is awaited fails at once, as a test failure that says so, and sets metGuard.
bool WaitForText(PtySession* session, const std::string& text, int timeoutMs);
// Types bytes into the terminal, all in one write, as one key press or sequence arrives.
bool TypeKeys(PtySession* session, const std::string& bytes);
// Reads everything until the program has ended; false on timeout (the program keeps running).
bool WaitForExit(PtySession* session, int timeoutMs);
// Reads what has arrived, waiting at most timeoutMs; true while the program may still write.
bool PumpOutput(PtySession* session, int timeoutMs);
bool IsRunning(PtySession* session);
// Reads output for ms milliseconds; false as soon as the program has ended.
bool StillRunningAfter(PtySession* session, int ms);
// Exit code of a program that ended normally, -1 otherwise.
int ExitCode(const PtySession& session);
// Signal that ended the program, 0 when it ended normally.
int EndingSignal(const PtySession& session);
// Reads standard output from the pipe of stdoutToPipe until it holds text (appended to *read);
// false on timeout or when the pipe ended first.
bool ReadPipeUntil(PtySession* session, const std::string& text, std::string* read, int timeoutMs);
// The terminal's current settings, as the program sees them on its side (also after the program
// has ended, with keepSlave).
bool ReadTerminalModes(const PtySession& session, struct termios* modes);
// Polls the terminal's settings until predicate holds.
bool WaitForTerminalModes(const PtySession& session, bool (*predicate)(const struct termios&),
                          int timeoutMs);
// Ends the program if it still runs and closes everything; safe to call twice.
void StopPtySession(PtySession* session);

// Stops a session when the scope ends, also when a test leaves early on a failed assertion.
struct PtySessionStop {
  PtySession* session;
  ~PtySessionStop() { StopPtySession(session); }
};

// A user's settings: the defaults with a few unusual choices, so that a restore that writes
// some fixed settings instead of the saved ones shows. Echo and line editing are on.
struct termios UnusualUserModes();
// The settings that a program may change and must restore: flags and control characters.
bool SameModes(const struct termios& a, const struct termios& b);

// Bytes made visible for failure messages: control characters as escapes.
std::string Visible(const std::string& text);
std::string ReadWholeFile(const std::string& path);
