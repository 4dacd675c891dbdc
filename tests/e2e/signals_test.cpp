// Signals and job control in a real terminal: ending signals held while the recorder is
// written and acted on once the step is done; the same signal again ends the run at once; outside
// the write a signal ends the run with the state and report written; signals ignored at start stay
// ignored; Ctrl+Z and fg leave the key reading as it was.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/terminal_run.h"

namespace {

const std::string kHeldLine =
    "vkupdate-sim: the recorder is being written; the program ends when this step is done. Send "
    "the signal again to end it at once.\n";
// Boot loader 2.1 takes the firmware directly. Each restart keeps the recorder off the bus for
// 2000 presence tests, each followed by a pause of a millisecond: the write lasts seconds.
const std::vector<std::string> kSlowFirmwareOnly = {"--boot-loader", "2.1",
                                                    "--restart-absent-polls", "2000"};
const std::string kUpToFirmware =
    kBanner + Identification("2.1", "1.3", "ABCDE12345") + kOffer + kWarning + kLoadPrompt;
// A moment for the program to go from the printed text into the step; the step lasts far longer.
constexpr int kIntoTheStepMs = 200;

bool IsFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// Reads output until nothing more has come for a moment.
void Settle(PtySession* session) {
  size_t before;
  do {
    before = session->output.size();
    PumpOutput(session, 100);
  } while (session->output.size() != before);
}

// An interactive shell without line editing in a terminal with a user's unusual settings; its
// prompt is "ready> ". bash puts its own settings back when a job stops; dash (Debian's /bin/sh)
// does not, so there the terminal is as the stopped program left it.
enum class Shell { kBash, kDash };
void StartShell(PtySession* shell, const struct termios* found, Shell which = Shell::kBash) {
  PtyOptions options;
  options.args = {"--norc", "--noprofile", "--noediting", "-i"};
  if (which == Shell::kDash) options.args = {"-i"};
  options.modes = found;
  options.keepSlave = true;
  ASSERT_TRUE(
      StartPtySession(shell, which == Shell::kBash ? "/bin/bash" : "/usr/bin/dash", options));
  ASSERT_TRUE(TypeKeys(shell, "PS1='rea''dy> '\n"));  // the echo is not the prompt
  ASSERT_TRUE(WaitForText(shell, "ready> ", kWaitMs)) << Visible(shell->output);
}

// The job is stopped: the shell reports it and shows its prompt, and the terminal is as the user
// had it. Then fg continues it, the program takes its own settings again, and what it printed
// meanwhile has arrived.
void StoppedThenContinued(PtySession* shell, const struct termios& found) {
  ASSERT_TRUE(WaitForText(shell, "Stopped", kWaitMs)) << Visible(shell->output);
  ASSERT_TRUE(WaitForText(shell, "ready> ", kWaitMs)) << Visible(shell->output);
  struct termios stopped;
  ASSERT_TRUE(ReadTerminalModes(*shell, &stopped));
  EXPECT_TRUE(SameModes(found, stopped)) << "the terminal was not given back on the stop";

  ASSERT_TRUE(TypeKeys(shell, "fg\n"));
  ASSERT_TRUE(WaitForTerminalModes(*shell, ProgramModes, kWaitMs))
      << "fg did not bring the program's settings back";
  Settle(shell);
}

class Signals : public TempDirTest {
 protected:
  std::string State() const { return dir_ + "/state.json"; }
  std::string ReportFile() const { return dir_ + "/report.json"; }
  std::string Errors() const { return ReadWholeFile(dir_ + "/stderr.txt"); }

  // Starts vkupdate-sim with args plus --state and --report, in a terminal with a user's unusual
  // settings whose slave side stays open here.
  void Start(const std::vector<std::string>& args, PtyOptions options = PtyOptions()) {
    before_ = UnusualUserModes();
    ASSERT_NE(0u, before_.c_lflag & ECHO);
    ASSERT_NE(0u, before_.c_iflag & IXON);
    options.args = args;
    options.args.push_back("--state");
    options.args.push_back(State());
    options.args.push_back("--report");
    options.args.push_back(ReportFile());
    options.modes = &before_;
    options.keepSlave = true;
    options.stderrFile = dir_ + "/stderr.txt";
    ASSERT_TRUE(StartPtySession(&session_, SimProgram(), options));
  }

  void WaitFor(const std::string& text) {
    ASSERT_TRUE(WaitForText(&session_, OnTerminal(text), kWaitMs)) << Visible(session_.output);
  }

  // Y and L, then into the firmware replacement's first restart wait.
  void IntoTheWrite() {
    ASSERT_NO_FATAL_FAILURE(WaitFor(kOffer));
    ASSERT_TRUE(TypeKeys(&session_, "Y"));
    ASSERT_NO_FATAL_FAILURE(WaitFor(kLoadPrompt));
    ASSERT_TRUE(TypeKeys(&session_, "L"));
    ASSERT_NO_FATAL_FAILURE(WaitFor(kReplacingFirmware));
    usleep(kIntoTheStepMs * 1000);
  }

  // Waits for the end and keeps the terminal's settings as the program left them.
  void Finish() {
    ASSERT_TRUE(WaitForExit(&session_, kWaitMs)) << Visible(session_.output);
    ASSERT_TRUE(ReadTerminalModes(session_, &after_));
    StopPtySession(&session_);
  }

  // What a second run finds in the state file.
  std::string StateShown() {
    const TerminalRun next = RunInTerminal(dir_, {"--state", State()}, {{kOffer, "n"}});
    return next.output;
  }

  PtySession session_;
  PtySessionStop stop_{&session_};
  struct termios before_;
  struct termios after_;
};

// ---- Every signal that ends a process, in every kind of step ------------------------------

// Where the signal comes.
enum class Moment { kConnectionWait, kAtTheOffer, kStorageStep, kCodeMemoryStep, kFirmwareStep };

enum class Outcome {
  kAtOnce,   // the run ends by the signal at once, its files written first
  kHeld,     // the step runs to its outcome; then the run ends by the signal
  kTwice,    // sent again during the step: the run ends at its next exchange, files written
  kFault,    // the terminal put back, then the default action (no files: the process is unsound)
  kIgnored,  // nothing happens: the run goes on to its usual end
};

struct TableCase {
  const char* name;
  int signal;
  Moment moment;
  Outcome outcome;
  bool ignoredAtStart = false;
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.name;
}

// Each exchange of the simulated recorder takes this long, so that each writing step lasts about
// a second; the signal comes well inside it, after the first change to the recorder.
const std::string kExchangeMs = "5";
constexpr int kInsideTheWriteMs = 300;

std::vector<std::string> ArgsFor(Moment moment) {
  switch (moment) {
    case Moment::kConnectionWait:
      return {"--plug-after-ms", "never"};
    case Moment::kAtTheOffer:
      return {};
    case Moment::kStorageStep:
      return {"--exchange-ms", kExchangeMs};
    case Moment::kCodeMemoryStep:
      return {"--boot-loader", "2.0", "--exchange-ms", kExchangeMs};
    case Moment::kFirmwareStep:
      return {"--boot-loader", "2.1", "--exchange-ms", kExchangeMs};
  }
  return {};
}

bool IsWrite(Moment moment) {
  return moment != Moment::kConnectionWait && moment != Moment::kAtTheOffer;
}

// The console text when the signal comes.
std::string ShownAt(Moment moment) {
  switch (moment) {
    case Moment::kConnectionWait:
      return kBanner + kNotConnected;
    case Moment::kAtTheOffer:
      return kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer;
    case Moment::kStorageStep:
    case Moment::kCodeMemoryStep: {
      const std::string from = moment == Moment::kStorageStep ? "1.0" : "2.0";
      return kBanner + Identification(from, "1.3", "ABCDE12345") + kOffer + kWarning + kLoadPrompt +
             kUpgradeNeeded + BootLoaderPrompt(from, "2.1") + kReplacingBootLoader;
    }
    case Moment::kFirmwareStep:
      return kUpToFirmware + kReplacingFirmware;
  }
  return "";
}

// Every exchange of the run once the step in which the signal came is done.
Exchanges ExchangesThrough(Moment moment) {
  Exchanges all;
  if (moment == Moment::kConnectionWait) return all;
  all = IdentificationExchanges();
  if (moment == Moment::kStorageStep) Append(&all, StorageMethodExchanges(true));
  if (moment == Moment::kCodeMemoryStep) {
    Append(&all, EnterBootLoaderExchanges());
    Append(&all, ProgrammingExchanges());
    all.push_back(VendorIn(0x23, 0, 0));  // the restart that belongs to the step
  }
  if (moment == Moment::kFirmwareStep) Append(&all, FirmwareReplacementExchanges(true));
  return all;
}

// What a rerun finds once the step is done: the boot loader replaced (in code memory over the
// firmware, which is gone), or the firmware too.
std::string IdentifiedAfter(Moment moment) {
  if (moment == Moment::kFirmwareStep) return Identification("2.1", "1.5", "ABCDEW12345");
  if (moment == Moment::kStorageStep) return Identification("2.1", "1.3", "ABCDE12345");
  if (moment == Moment::kCodeMemoryStep) return Identification("2.1", "", "ABCDE12345");
  return Identification("1.0", "1.3", "ABCDE12345");
}

class EveryEndingSignal : public Signals, public testing::WithParamInterface<TableCase> {};

// In a build with the address sanitizer its own handler would take the fault signals before the
// program could: the program is told to leave them to the program's own handlers, as a build
// without it has them (and to let a preloaded library come before its runtime).
void LeaveFaultSignalsToTheProgram(PtyOptions* options) {
#if defined(__SANITIZE_ADDRESS__)
  options->environment.emplace_back(
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:verify_asan_link_order=0");
#else
  (void)options;
#endif
}

TEST_P(EveryEndingSignal, EndsAsItsKindDoes) {
  const TableCase& c = GetParam();
  PtyOptions options;
  LeaveFaultSignalsToTheProgram(&options);
  if (c.ignoredAtStart) options.ignoredSignals = {c.signal};
  ASSERT_NO_FATAL_FAILURE(Start(ArgsFor(c.moment), options));
  const std::string shown = ShownAt(c.moment);
  ASSERT_NO_FATAL_FAILURE(WaitFor(c.moment == Moment::kConnectionWait ? kNotConnected : kOffer));
  if (IsWrite(c.moment)) {
    ASSERT_TRUE(TypeKeys(&session_, "Y"));
    ASSERT_NO_FATAL_FAILURE(WaitFor(kLoadPrompt));
    ASSERT_TRUE(TypeKeys(&session_, "L"));
    if (c.moment != Moment::kFirmwareStep) {
      ASSERT_NO_FATAL_FAILURE(WaitFor(kUpgradeNeeded));
      ASSERT_TRUE(TypeKeys(&session_, "Y"));
    }
    ASSERT_NO_FATAL_FAILURE(
        WaitFor(c.moment == Moment::kFirmwareStep ? kReplacingFirmware : kReplacingBootLoader));
    usleep(kInsideTheWriteMs * 1000);
  }
  struct termios during;
  ASSERT_TRUE(ReadTerminalModes(session_, &during));
  EXPECT_TRUE(ProgramModes(during)) << "the program did not take the terminal";

  ASSERT_EQ(0, kill(session_.pid, c.signal));
  if (c.outcome == Outcome::kTwice) {
    for (int i = 0; i < kWaitMs / 10 && Errors().empty(); ++i) PumpOutput(&session_, 10);
    ASSERT_EQ(kHeldLine, Errors());
    ASSERT_TRUE(IsRunning(&session_)) << "the first signal was not held";
    ASSERT_EQ(0, kill(session_.pid, c.signal));
  }
  if (c.outcome == Outcome::kIgnored) {
    ASSERT_NO_FATAL_FAILURE(WaitFor(kStepOk + kPressAnyKey));
    ASSERT_TRUE(TypeKeys(&session_, "x"));
  }
  ASSERT_NO_FATAL_FAILURE(Finish());

  // The console, the end and the terminal.
  std::string expected = shown;
  if (c.outcome == Outcome::kHeld) expected += kStepOk;
  if (c.outcome == Outcome::kIgnored) expected += kStepOk + kPressAnyKey;
  EXPECT_EQ(OnTerminal(expected), session_.output) << Visible(session_.output);
  if (c.outcome == Outcome::kIgnored) {
    EXPECT_EQ(0, ExitCode(session_));
  } else {
    EXPECT_EQ(c.signal, EndingSignal(session_)) << "status " << session_.status;
  }
  const bool told = c.outcome == Outcome::kHeld || c.outcome == Outcome::kTwice;
  EXPECT_EQ(told ? kHeldLine : "", Errors());
  EXPECT_TRUE(SameModes(before_, after_))
      << std::hex << "lflag " << before_.c_lflag << " became " << after_.c_lflag << ", iflag "
      << before_.c_iflag << " became " << after_.c_iflag;

  // The files: written at every end but a fault's, with every exchange made.
  const Report report = ReadReport(ReportFile());
  if (c.outcome == Outcome::kFault) {
    EXPECT_FALSE(report.read) << "a fault wrote the report";
  } else {
    ASSERT_TRUE(report.read) << "no report";
    const Exchanges through = ExchangesThrough(c.moment);
    if (c.outcome == Outcome::kTwice) {
      // Cut at an exchange inside the step: what came before it, as the whole step has it.
      ASSERT_LT(report.exchanges.size(), through.size()) << "the step was not cut";
      EXPECT_TRUE(SameExchanges(
          Exchanges(through.begin(),
                    through.begin() + static_cast<std::ptrdiff_t>(report.exchanges.size())),
          report.exchanges));
    } else {
      EXPECT_TRUE(SameExchanges(through, report.exchanges));
    }
  }
  if (c.outcome == Outcome::kHeld || c.outcome == Outcome::kAtOnce) {
    EXPECT_EQ(OnTerminal(kBanner + IdentifiedAfter(c.moment) + kOffer), StateShown());
  }

  // A rerun that answers every prompt (the last key answers the last prompt when there is no
  // boot-loader prompt) mends whatever the end left.
  const TerminalRun rerun = RunInTerminal(dir_, {"--state", State()}, {{kOffer, "YLYx"}});
  EXPECT_EQ(0, rerun.exitCode) << Visible(rerun.output);
  const std::string ending = OnTerminal(kReplacingFirmware + kStepOk + kPressAnyKey);
  EXPECT_TRUE(rerun.output.size() >= ending.size() &&
              rerun.output.compare(rerun.output.size() - ending.size(), ending.size(), ending) == 0)
      << Visible(rerun.output);
  EXPECT_EQ(OnTerminal(kBanner + Identification("2.1", "1.5", "ABCDEW12345") + kOffer),
            StateShown());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EveryEndingSignal,
    testing::Values(
        TableCase{"SigusrOneInTheConnectionWait", SIGUSR1, Moment::kConnectionWait,
                  Outcome::kAtOnce},
        TableCase{"SigpwrInTheConnectionWait", SIGPWR, Moment::kConnectionWait, Outcome::kAtOnce},
        TableCase{"SigrtminInTheConnectionWait", SIGRTMIN, Moment::kConnectionWait,
                  Outcome::kAtOnce},
        TableCase{"SigalrmAtTheOffer", SIGALRM, Moment::kAtTheOffer, Outcome::kAtOnce},
        TableCase{"SigstkfltAtTheOffer", SIGSTKFLT, Moment::kAtTheOffer, Outcome::kAtOnce},
        TableCase{"SigioAtTheOffer", SIGIO, Moment::kAtTheOffer, Outcome::kAtOnce},
        TableCase{"SigvtalrmAtTheOffer", SIGVTALRM, Moment::kAtTheOffer, Outcome::kAtOnce},
        TableCase{"SigusrTwoHeldInTheStorageStep", SIGUSR2, Moment::kStorageStep, Outcome::kHeld},
        TableCase{"SigxcpuHeldInTheCodeMemoryStep", SIGXCPU, Moment::kCodeMemoryStep,
                  Outcome::kHeld},
        TableCase{"SigprofHeldInTheFirmwareStep", SIGPROF, Moment::kFirmwareStep, Outcome::kHeld},
        TableCase{"SigrtmaxHeldInTheFirmwareStep", SIGRTMAX, Moment::kFirmwareStep, Outcome::kHeld},
        TableCase{"SigalrmTwiceInTheStorageStep", SIGALRM, Moment::kStorageStep, Outcome::kTwice},
        TableCase{"SigusrOneTwiceInTheFirmwareStep", SIGUSR1, Moment::kFirmwareStep,
                  Outcome::kTwice},
        TableCase{"SigxfszInTheFirmwareStep", SIGXFSZ, Moment::kFirmwareStep, Outcome::kIgnored},
        TableCase{"SigusrTwoIgnoredAtStartInTheFirmwareStep", SIGUSR2, Moment::kFirmwareStep,
                  Outcome::kIgnored, true},
        TableCase{"SigsegvInTheConnectionWait", SIGSEGV, Moment::kConnectionWait, Outcome::kFault},
        TableCase{"SigbusAtTheOffer", SIGBUS, Moment::kAtTheOffer, Outcome::kFault},
        TableCase{"SigfpeAtTheOffer", SIGFPE, Moment::kAtTheOffer, Outcome::kFault},
        TableCase{"SigillInTheConnectionWait", SIGILL, Moment::kConnectionWait, Outcome::kFault},
        TableCase{"SigtrapAtTheOffer", SIGTRAP, Moment::kAtTheOffer, Outcome::kFault},
        TableCase{"SigsysInTheConnectionWait", SIGSYS, Moment::kConnectionWait, Outcome::kFault}),
    [](const testing::TestParamInfo<TableCase>& testCase) {
      return std::string(testCase.param.name);
    });

// ---- A stack overflow ----------------------------------------------------------------------

// A runaway recursion at a prompt (Ctrl+G, turned into one by a library loaded ahead of the
// program): the fault handler runs on a stack of its own, puts the terminal back, and the default
// action ends the program.
TEST_F(Signals, AStackOverflowAtAPromptPutsTheTerminalBack) {
  PtyOptions options;
  options.environment = {std::string("LD_PRELOAD=") + OVERFLOW_AT_KEY_LIBRARY};
  LeaveFaultSignalsToTheProgram(&options);
  ASSERT_NO_FATAL_FAILURE(Start({}, options));
  ASSERT_NO_FATAL_FAILURE(WaitFor(kOffer));
  struct termios during;
  ASSERT_TRUE(ReadTerminalModes(session_, &during));
  ASSERT_TRUE(ProgramModes(during)) << "the program did not take the terminal";
  ASSERT_TRUE(TypeKeys(&session_, "\x07"));
  ASSERT_NO_FATAL_FAILURE(Finish());
  EXPECT_EQ(SIGSEGV, EndingSignal(session_)) << "status " << session_.status;
  EXPECT_TRUE(SameModes(before_, after_))
      << std::hex << "lflag " << before_.c_lflag << " became " << after_.c_lflag << ", iflag "
      << before_.c_iflag << " became " << after_.c_iflag;
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer),
            session_.output)
      << Visible(session_.output);
}

// ---- Held while the recorder is written --------------------------------------------------

struct HeldCase {
  const char* name;
  int signal;
  bool typed;  // Ctrl+C typed at the terminal instead of kill
};

void PrintTo(const HeldCase& c, std::ostream* out) {
  *out << c.name;
}

class Held : public Signals, public testing::WithParamInterface<HeldCase> {};

TEST_P(Held, UntilTheStepIsDoneThenEndsByIt) {
  const HeldCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(kSlowFirmwareOnly));
  ASSERT_NO_FATAL_FAILURE(IntoTheWrite());
  if (c.typed) {
    ASSERT_TRUE(TypeKeys(&session_, kCtrlC));
  } else {
    ASSERT_EQ(0, kill(session_.pid, c.signal));
  }
  ASSERT_NO_FATAL_FAILURE(Finish());

  // The step ran to its end and its outcome is shown; the program then ended by the signal,
  // before the last prompt.
  EXPECT_EQ(OnTerminal(kUpToFirmware + kReplacingFirmware + kStepOk), session_.output)
      << Visible(session_.output);
  EXPECT_EQ(c.signal, EndingSignal(session_));
  EXPECT_EQ(kHeldLine, Errors());
  EXPECT_TRUE(SameModes(before_, after_))
      << std::hex << "lflag " << before_.c_lflag << " became " << after_.c_lflag << ", iflag "
      << before_.c_iflag << " became " << after_.c_iflag;
  const Report report = ReadReport(ReportFile());
  ASSERT_TRUE(report.read) << "no report after the end by the signal";
  Exchanges expected = IdentificationExchanges();
  Append(&expected, FirmwareReplacementExchanges(true));
  EXPECT_TRUE(SameExchanges(expected, report.exchanges));
  EXPECT_EQ(OnTerminal(kBanner + Identification("2.1", "1.5", "ABCDEW12345") + kOffer),
            StateShown());
}

INSTANTIATE_TEST_SUITE_P(Signals, Held,
                         testing::Values(HeldCase{"Sigterm", SIGTERM, false},
                                         HeldCase{"Sighup", SIGHUP, false},
                                         HeldCase{"Sigquit", SIGQUIT, false},
                                         HeldCase{"CtrlC", SIGINT, true}),
                         [](const testing::TestParamInfo<HeldCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

TEST_F(Signals, TheSameSignalAgainEndsTheWriteAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(kSlowFirmwareOnly));
  ASSERT_NO_FATAL_FAILURE(IntoTheWrite());
  ASSERT_EQ(0, kill(session_.pid, SIGTERM));
  for (int i = 0; i < kWaitMs / 10 && Errors().empty(); ++i) PumpOutput(&session_, 10);
  ASSERT_EQ(kHeldLine, Errors());
  ASSERT_TRUE(IsRunning(&session_)) << "the first signal was not held";
  ASSERT_EQ(0, kill(session_.pid, SIGTERM));
  ASSERT_NO_FATAL_FAILURE(Finish());

  EXPECT_EQ(OnTerminal(kUpToFirmware + kReplacingFirmware), session_.output)
      << Visible(session_.output);
  EXPECT_EQ(SIGTERM, EndingSignal(session_));
  EXPECT_EQ(kHeldLine, Errors()) << "the line is written once";
  EXPECT_TRUE(SameModes(before_, after_));
  // At once: nothing more is sent, but the recorder's files are written as it stands.
  EXPECT_TRUE(IsFile(State()));
  EXPECT_TRUE(IsFile(ReportFile()));
}

// ---- Outside the write -------------------------------------------------------------------

struct OutsideCase {
  const char* name;
  std::vector<std::string> args;
  std::string waitFor;
  std::string shown;  // the whole console text
  Exchanges exchanges;
  int signal;
  bool typed;
};

void PrintTo(const OutsideCase& c, std::ostream* out) {
  *out << c.name;
}

class Outside : public Signals, public testing::WithParamInterface<OutsideCase> {};

// The run ends at once, the terminal put back, and the recorder's files written first.
TEST_P(Outside, EndsAtOnceWithTheFilesWritten) {
  const OutsideCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(c.args));
  ASSERT_NO_FATAL_FAILURE(WaitFor(c.waitFor));
  if (c.typed) {
    ASSERT_TRUE(TypeKeys(&session_, kCtrlC));
  } else {
    ASSERT_EQ(0, kill(session_.pid, c.signal));
  }
  ASSERT_NO_FATAL_FAILURE(Finish());
  EXPECT_EQ(OnTerminal(c.shown), session_.output) << Visible(session_.output);
  EXPECT_EQ(c.signal, EndingSignal(session_));
  EXPECT_EQ("", Errors());
  EXPECT_TRUE(SameModes(before_, after_));
  const Report report = ReadReport(ReportFile());
  ASSERT_TRUE(report.read) << "no report after the end by the signal";
  EXPECT_TRUE(SameExchanges(c.exchanges, report.exchanges));
  EXPECT_TRUE(IsFile(State()));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Outside,
    testing::Values(OutsideCase{"SigtermInTheConnectionWait",
                                {"--plug-after-ms", "never"},
                                kNotConnected,
                                kBanner + kNotConnected,
                                {},
                                SIGTERM,
                                false},
                    OutsideCase{"CtrlCInTheConnectionWait",
                                {"--plug-after-ms", "never"},
                                kNotConnected,
                                kBanner + kNotConnected,
                                {},
                                SIGINT,
                                true},
                    OutsideCase{"SighupAtTheOffer",
                                {},
                                kOffer,
                                kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer,
                                IdentificationExchanges(),
                                SIGHUP,
                                false}),
    [](const testing::TestParamInfo<OutsideCase>& testCase) {
      return std::string(testCase.param.name);
    });

TEST_F(Signals, SigtermAtTheLastPromptAfterTheWriteEndsAtOnceWithTheNewState) {
  ASSERT_NO_FATAL_FAILURE(Start({"--boot-loader", "2.1"}));
  ASSERT_NO_FATAL_FAILURE(WaitFor(kOffer));
  ASSERT_TRUE(TypeKeys(&session_, "Y"));
  ASSERT_NO_FATAL_FAILURE(WaitFor(kLoadPrompt));
  ASSERT_TRUE(TypeKeys(&session_, "L"));
  ASSERT_NO_FATAL_FAILURE(WaitFor(kPressAnyKey));
  ASSERT_EQ(0, kill(session_.pid, SIGTERM));
  ASSERT_NO_FATAL_FAILURE(Finish());
  EXPECT_EQ(SIGTERM, EndingSignal(session_));
  EXPECT_EQ("", Errors());
  EXPECT_TRUE(SameModes(before_, after_));
  EXPECT_EQ(OnTerminal(kBanner + Identification("2.1", "1.5", "ABCDEW12345") + kOffer),
            StateShown());
}

// ---- Ignored at start ----------------------------------------------------------------------

TEST_F(Signals, SighupIgnoredAtStartStaysIgnoredDuringTheWrite) {
  PtyOptions options;
  options.ignoredSignals = {SIGHUP};
  ASSERT_NO_FATAL_FAILURE(Start(kSlowFirmwareOnly, options));
  ASSERT_NO_FATAL_FAILURE(IntoTheWrite());
  ASSERT_EQ(0, kill(session_.pid, SIGHUP));
  ASSERT_NO_FATAL_FAILURE(WaitFor(kStepOk + kPressAnyKey));
  ASSERT_TRUE(StillRunningAfter(&session_, 40));
  ASSERT_TRUE(TypeKeys(&session_, "x"));
  ASSERT_NO_FATAL_FAILURE(Finish());
  EXPECT_EQ(OnTerminal(kUpToFirmware + kReplacingFirmware + kStepOk + kPressAnyKey),
            session_.output)
      << Visible(session_.output);
  EXPECT_EQ(0, ExitCode(session_));
  EXPECT_EQ("", Errors()) << "an ignored signal is not announced";
  EXPECT_TRUE(SameModes(before_, after_));
}

struct IgnoredCase {
  const char* name;
  int ignored;
  std::string sent;  // typed; empty: the signal is sent by kill
};

void PrintTo(const IgnoredCase& c, std::ostream* out) {
  *out << c.name;
}

class IgnoredInTheWait : public Signals, public testing::WithParamInterface<IgnoredCase> {};

// The connection wait goes on as if nothing had come; Esc ends it as usual.
TEST_P(IgnoredInTheWait, ChangesNothing) {
  const IgnoredCase& c = GetParam();
  PtyOptions options;
  options.ignoredSignals = {c.ignored};
  ASSERT_NO_FATAL_FAILURE(Start({"--plug-after-ms", "never"}, options));
  ASSERT_NO_FATAL_FAILURE(WaitFor(kNotConnected));
  if (c.sent.empty()) {
    ASSERT_EQ(0, kill(session_.pid, c.ignored));
  } else {
    ASSERT_TRUE(TypeKeys(&session_, c.sent));
  }
  ASSERT_TRUE(StillRunningAfter(&session_, 300));
  ASSERT_TRUE(TypeKeys(&session_, kEsc));
  ASSERT_NO_FATAL_FAILURE(Finish());
  EXPECT_EQ(OnTerminal(kBanner + kNotConnected), session_.output) << Visible(session_.output);
  EXPECT_EQ(0, ExitCode(session_));
  EXPECT_TRUE(SameModes(before_, after_));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredInTheWait,
                         testing::Values(IgnoredCase{"Sighup", SIGHUP, ""},
                                         IgnoredCase{"Sigterm", SIGTERM, ""},
                                         IgnoredCase{"CtrlC", SIGINT, kCtrlC},
                                         IgnoredCase{"Sigrtmin", SIGRTMIN, ""},
                                         IgnoredCase{"SigrtminPlusThree", SIGRTMIN + 3, ""},
                                         IgnoredCase{"Sigrtmax", SIGRTMAX, ""}),
                         [](const testing::TestParamInfo<IgnoredCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

// ---- Job control ---------------------------------------------------------------------------

// An interactive shell in the terminal runs the program as a job: Ctrl+Z stops it and gives the
// terminal back as it was found, fg continues it with its own settings, and Esc still ends the
// connection wait.
TEST_F(Signals, CtrlZAndFgKeepTheKeyReading) {
  const struct termios found = UnusualUserModes();
  ASSERT_NO_FATAL_FAILURE(StartShell(&session_, &found));
  ASSERT_TRUE(
      TypeKeys(&session_, SimProgram() + " --plug-after-ms never --report " + ReportFile() + "\n"));
  ASSERT_TRUE(WaitForText(&session_, OnTerminal(kNotConnected), kWaitMs))
      << Visible(session_.output);
  ASSERT_TRUE(WaitForTerminalModes(session_, ProgramModes, kWaitMs));

  ASSERT_TRUE(TypeKeys(&session_, "\x1a"));
  ASSERT_NO_FATAL_FAILURE(StoppedThenContinued(&session_, found));
  const size_t continuedAt = session_.output.size();
  ASSERT_TRUE(TypeKeys(&session_, "ab"));  // dropped by the wait, and never echoed
  ASSERT_TRUE(StillRunningAfter(&session_, 100));
  ASSERT_TRUE(TypeKeys(&session_, kEsc));
  ASSERT_TRUE(WaitForText(&session_, "ready> ", kWaitMs)) << Visible(session_.output);
  EXPECT_EQ("ready> ", session_.output.substr(continuedAt)) << Visible(session_.output);
  ASSERT_TRUE(TypeKeys(&session_, "echo \"ended $?\"\n"));
  EXPECT_TRUE(WaitForText(&session_, "ended 0", kWaitMs)) << Visible(session_.output);
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(session_, &after));
  EXPECT_TRUE(SameModes(found, after));
  const Report report = ReadReport(ReportFile());
  ASSERT_TRUE(report.read);
  EXPECT_TRUE(report.exchanges.empty());
}

// Under a shell that keeps no terminal settings of its own the program itself gives the terminal
// back when Ctrl+Z stops it, and takes its own again on fg.
TEST_F(Signals, CtrlZUnderAShellThatRestoresNothingGivesTheTerminalBack) {
  const struct termios found = UnusualUserModes();
  ASSERT_NO_FATAL_FAILURE(StartShell(&session_, &found, Shell::kDash));
  ASSERT_TRUE(TypeKeys(&session_, SimProgram() + " --plug-after-ms never\n"));
  ASSERT_TRUE(WaitForText(&session_, OnTerminal(kNotConnected), kWaitMs))
      << Visible(session_.output);
  ASSERT_TRUE(WaitForTerminalModes(session_, ProgramModes, kWaitMs));
  ASSERT_TRUE(TypeKeys(&session_, "\x1a"));
  ASSERT_NO_FATAL_FAILURE(StoppedThenContinued(&session_, found));
  ASSERT_TRUE(TypeKeys(&session_, kEsc));
  ASSERT_TRUE(WaitForText(&session_, "ready> ", kWaitMs)) << Visible(session_.output);
  ASSERT_TRUE(TypeKeys(&session_, "echo \"ended $?\"\n"));
  EXPECT_TRUE(WaitForText(&session_, "ended 0", kWaitMs)) << Visible(session_.output);
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(session_, &after));
  EXPECT_TRUE(SameModes(found, after));
}

// A job stopped by Ctrl+Z and then told to end ends, continued in the background: it leaves the
// terminal to the shell in front and is not stopped again for touching it.
TEST_F(Signals, AStoppedJobToldToEndEnds) {
  const struct termios found = UnusualUserModes();
  ASSERT_NO_FATAL_FAILURE(StartShell(&session_, &found, Shell::kDash));
  ASSERT_TRUE(
      TypeKeys(&session_, SimProgram() + " --plug-after-ms never --report " + ReportFile() + "\n"));
  ASSERT_TRUE(WaitForText(&session_, OnTerminal(kNotConnected), kWaitMs))
      << Visible(session_.output);
  ASSERT_TRUE(WaitForTerminalModes(session_, ProgramModes, kWaitMs));
  ASSERT_TRUE(TypeKeys(&session_, "\x1a"));
  ASSERT_TRUE(WaitForText(&session_, "Stopped", kWaitMs)) << Visible(session_.output);
  ASSERT_TRUE(WaitForText(&session_, "ready> ", kWaitMs)) << Visible(session_.output);
  ASSERT_TRUE(TypeKeys(&session_, "kill %1; bg %1; wait %1; echo \"ended $?\"\n"));
  ASSERT_TRUE(WaitForText(&session_, "ended 143", kWaitMs)) << Visible(session_.output);
  ASSERT_TRUE(TypeKeys(&session_, "jobs -l; echo listed\n"));
  ASSERT_TRUE(WaitForText(&session_, "listed", kWaitMs)) << Visible(session_.output);
  EXPECT_EQ(std::string::npos, session_.output.find("tty output")) << Visible(session_.output);
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(session_, &after));
  EXPECT_TRUE(SameModes(found, after));
  EXPECT_TRUE(ReadReport(ReportFile()).read) << "the files are written at this end too";
}

// Ctrl+Z ignored when the program starts (the shell's trap) stays ignored: the program is not
// stopped, and Esc still ends the connection wait.
TEST_F(Signals, CtrlZIgnoredAtStartStaysIgnored) {
  const struct termios found = UnusualUserModes();
  ASSERT_NO_FATAL_FAILURE(StartShell(&session_, &found));
  ASSERT_TRUE(TypeKeys(&session_, "trap '' TSTP; " + SimProgram() + " --plug-after-ms never\n"));
  ASSERT_TRUE(WaitForText(&session_, OnTerminal(kNotConnected), kWaitMs))
      << Visible(session_.output);
  ASSERT_TRUE(WaitForTerminalModes(session_, ProgramModes, kWaitMs));
  ASSERT_TRUE(TypeKeys(&session_, "\x1a"));
  ASSERT_FALSE(WaitForText(&session_, "Stopped", 300)) << Visible(session_.output);
  ASSERT_TRUE(TypeKeys(&session_, kEsc));
  ASSERT_TRUE(WaitForText(&session_, "ready> ", kWaitMs)) << Visible(session_.output);
  EXPECT_EQ(std::string::npos, session_.output.find("Stopped")) << Visible(session_.output);
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(session_, &after));
  EXPECT_TRUE(SameModes(found, after));
}

// A stop and continue in the middle of a key read: the prompt still takes one key, unechoed.
TEST_F(Signals, StopAndContinueAtAPromptKeepTheKeyRead) {
  const struct termios found = UnusualUserModes();
  ASSERT_NO_FATAL_FAILURE(StartShell(&session_, &found));
  ASSERT_TRUE(TypeKeys(&session_, SimProgram() + " --report " + ReportFile() + "\n"));
  ASSERT_TRUE(WaitForText(&session_, OnTerminal(kOffer), kWaitMs)) << Visible(session_.output);
  ASSERT_TRUE(WaitForTerminalModes(session_, ProgramModes, kWaitMs));
  // The key read turns the signal keys off, so the stop comes from outside, as from another
  // terminal, to the job in front.
  const pid_t job = tcgetpgrp(session_.master);
  ASSERT_GT(job, 0);
  ASSERT_EQ(0, kill(-job, SIGTSTP));
  ASSERT_NO_FATAL_FAILURE(StoppedThenContinued(&session_, found));
  const size_t continuedAt = session_.output.size();
  ASSERT_TRUE(TypeKeys(&session_, "Y"));
  ASSERT_TRUE(WaitForText(&session_, OnTerminal(kLoadPrompt), kWaitMs)) << Visible(session_.output);
  ASSERT_TRUE(TypeKeys(&session_, "n"));
  ASSERT_TRUE(WaitForText(&session_, "ready> ", kWaitMs)) << Visible(session_.output);
  EXPECT_EQ(OnTerminal(kWarning + kLoadPrompt) + "ready> ", session_.output.substr(continuedAt))
      << Visible(session_.output.substr(continuedAt));
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(session_, &after));
  EXPECT_TRUE(SameModes(found, after));
  const Report report = ReadReport(ReportFile());
  ASSERT_TRUE(report.read);
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), report.exchanges));
}

}  // namespace
