// The start of a run in a real terminal: identification lines, the connection wait and its keys,
// the single-instance guard, the terminal's modes, and runs without any terminal.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/terminal_run.h"

namespace {

class SessionStart : public TempDirTest {};

// ---- Identification ----------------------------------------------------------------------

struct IdentificationCase {
  const char* name;
  std::vector<std::string> args;
  std::string shown;  // from the banner to the firmware offer, both left out
  Exchanges exchanges;
};

std::vector<IdentificationCase> IdentificationCases() {
  const Exchanges usual = IdentificationExchanges();
  return {
      {"RecorderPresent", {}, Identification("1.0", "1.3", "ABCDE12345"), usual},
      {"PluggedInDuringTheWait",
       {"--plug-after-ms", "200"},
       kNotConnected + Identification("1.0", "1.3", "ABCDE12345"),
       usual},
      {"FoundBehindOtherDevices",
       {"--slot", "8", "--other-device-at", "0", "--other-device-at", "5"},
       Identification("1.0", "1.3", "ABCDE12345"),
       usual},
      {"BootLoaderFallbackTo1_0",
       {"--boot-loader", "none", "--firmware", "2.5"},
       Identification("1.0", "2.5", "ABCDE12345"),
       {VendorIn(0xC6, 0, 2), Failed(VendorIn(0x24, 0, 2)), VendorIn(0xC6, 0, 2),
        VendorIn(0xC1, 0, 21)}},
      {"FirmwareUnavailableSerialFromCodeMemory",
       {"--firmware", "none", "--serial", "CODEMEM-SERIAL-0042"},
       Identification("1.0", "", "CODEMEM-SERIAL-0042"),
       {Failed(VendorIn(0xC6, 0, 2)), VendorIn(0x24, 0, 2), VendorIn(0x20, 0x2A00, 64)}},
      {"SerialOf21CharactersShowsTwenty",
       {"--serial", "ABCDEFGHIJKLMNOPQRSTU"},
       Identification("1.0", "1.3", "ABCDEFGHIJKLMNOPQRST"),
       usual},
      {"EmptySerial", {"--serial", ""}, Identification("1.0", "1.3", ""), usual},
      // A recorder's control bytes never reach the terminal: each is shown as '?'.
      {"SerialWithEscapeSequences",
       {"--serial",
        "AB\x1b[2J\x1b]0;t\x07"
        "CD"},
       Identification("1.0", "1.3", "AB?[2J?]0;t?CD"),
       usual},
      {"SerialWithRawC1Controls",
       {"--serial",
        "A\x9b"
        "31mB\x85\x80\x9f"},
       Identification("1.0", "1.3", "A?31mB???"),
       usual},
      {"SerialWithC1ControlsInUtf8",
       {"--serial",
        "\xc2\x9b"
        "2J\xc2\x90x"},
       Identification("1.0", "1.3", "\xc2?2J\xc2?x"),
       usual},
      {"SerialWithBellBackspaceAndDelete",
       {"--serial", "\x07XY\x08\x08Z\x7f\r\n"},
       Identification("1.0", "1.3", "?XY??Z???"),
       usual},
      {"SerialInUtf8StaysAsItIs",
       {"--serial", "K\xc3\xa9sh \xc3\xb6"},
       Identification("1.0", "1.3", "K\xc3\xa9sh \xc3\xb6"),
       usual},
      {"Versions1_5And1_10",
       {"--boot-loader", "1.5", "--firmware", "1.10"},
       Identification("1.5", "1.10", "ABCDE12345"),
       usual},
      {"Versions1_10And2_0",
       {"--boot-loader", "1.10", "--firmware", "2.0"},
       Identification("1.10", "2.0", "ABCDE12345"),
       usual},
      {"Versions2_0And1_5",
       {"--boot-loader", "2.0", "--firmware", "1.5"},
       Identification("2.0", "1.5", "ABCDE12345"),
       usual},
  };
}

void PrintTo(const IdentificationCase& c, std::ostream* out) {
  *out << c.name;
}

class Identify : public TempDirTest, public testing::WithParamInterface<IdentificationCase> {};

TEST_P(Identify, ShowsTheLinesAndAsksOnlyTheQueries) {
  const IdentificationCase& c = GetParam();
  const TerminalRun run = RunInTerminal(dir_, c.args, {{kOffer, "n"}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(OnTerminal(kBanner + c.shown + kOffer), run.output) << Visible(run.output);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("", run.errors);
  EXPECT_TRUE(SameExchanges(c.exchanges, run.report.exchanges));
}

INSTANTIATE_TEST_SUITE_P(Cases, Identify, testing::ValuesIn(IdentificationCases()),
                         [](const testing::TestParamInfo<IdentificationCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

// ---- Connection wait ---------------------------------------------------------------------

// Keys of the common terminals, none of them a lone Esc: each is read whole and dropped.
const char* const kKeysDuringWait[] = {
    "\x1bOP",     // F1, xterm
    "\x1b[11~",   // F1, VT220 form
    "\x1b[[A",    // F1, Linux console
    "\x1b[[E",    // F5, Linux console
    "\x1b[A",     // Up
    "\x1b[B",     // Down
    "\x1b[C",     // Right
    "\x1b[D",     // Left
    "\x1bOA",     // Up, application mode
    "\x1b[H",     // Home
    "\x1b[4~",    // End
    "\x1b[2~",    // Insert
    "\x1b[3~",    // Delete
    "\x1b[5~",    // Page Up
    "\x1b[6~",    // Page Down
    "\x1b[24~",   // F12
    "\x1b[1;5A",  // Ctrl+Up
    "\x1b[99~",   // no known key
    "a",         "Y", "L", " ", "\r",
    "\x13",  // Ctrl+S: a key, not a stop of the output
    "\x11",  // Ctrl+Q
};

TEST_F(SessionStart, KeysOtherThanEscAreReadWholeAndDroppedDuringTheWait) {
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.args = {"--plug-after-ms", "1500", "--report", dir_ + "/report.json"};
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kNotConnected), kWaitMs)) << Visible(session.output);
  for (const char* key : kKeysDuringWait) {
    ASSERT_TRUE(TypeKeys(&session, key));
    ASSERT_TRUE(StillRunningAfter(&session, 10)) << "ended after " << Visible(key);
  }
  // Had any of them been taken for Esc the program would have ended; had any been kept, it
  // would answer the offer below.
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kOffer), kWaitMs)) << Visible(session.output);
  ASSERT_TRUE(TypeKeys(&session, "Y"));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kLoadPrompt), kWaitMs)) << Visible(session.output);
  ASSERT_TRUE(TypeKeys(&session, "n"));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  StopPtySession(&session);
  EXPECT_EQ(OnTerminal(kBanner + kNotConnected + Identification("1.0", "1.3", "ABCDE12345") +
                       kOffer + kWarning + kLoadPrompt),
            session.output)
      << Visible(session.output);
  EXPECT_EQ(0, ExitCode(session));
  EXPECT_TRUE(
      SameExchanges(IdentificationExchanges(), ReadReport(dir_ + "/report.json").exchanges));
}

// ---- Single-instance guard ---------------------------------------------------------------

// Starts a copy that holds the guard of the given network namespace and waits at the firmware
// offer.
void StartGuardHolder(const std::string& dir, int networkNamespace, PtySession* holder) {
  PtyOptions options;
  options.args = {"--report", dir + "/holder.json"};
  options.stderrFile = dir + "/holder-stderr.txt";
  options.networkNamespace = networkNamespace;
  ASSERT_TRUE(StartPtySession(holder, SimProgram(), options));
  ASSERT_TRUE(WaitForText(holder, OnTerminal(kOffer), kWaitMs)) << Visible(holder->output);
}

PtyOptions In(int networkNamespace) {
  PtyOptions options;
  options.networkNamespace = networkNamespace;
  return options;
}

TEST_F(SessionStart, SecondCopyIsRefusedAfterOneKeyWithExitCode1) {
  const SharedNetworkNamespace both;
  PtySession holder;
  const PtySessionStop stop{&holder};
  ASSERT_NO_FATAL_FAILURE(StartGuardHolder(dir_, both.fd, &holder));
  const TerminalRun second =
      RunInTerminal(dir_, {}, {{kGuardTaken + kPressAnyKey, "x"}}, In(both.fd));
  EXPECT_EQ(OnTerminal(kBanner + kGuardTaken + kPressAnyKey), second.output)
      << Visible(second.output);
  EXPECT_EQ(1, second.exitCode);
  ASSERT_TRUE(second.report.read);
  EXPECT_TRUE(second.report.exchanges.empty()) << "the second copy reached the recorder";

  // The first copy runs on undisturbed.
  ASSERT_TRUE(TypeKeys(&holder, "n"));
  ASSERT_TRUE(WaitForExit(&holder, kWaitMs));
  StopPtySession(&holder);
  EXPECT_EQ(0, ExitCode(holder));
}

TEST_F(SessionStart, SecondCopyWithoutTerminalIsRefusedAtOnce) {
  const SharedNetworkNamespace both;
  PtySession holder;
  const PtySessionStop stop{&holder};
  ASSERT_NO_FATAL_FAILURE(StartGuardHolder(dir_, both.fd, &holder));
  PtyOptions options = In(both.fd);
  options.noTerminal = true;
  const TerminalRun second = RunInTerminal(dir_, {}, {}, options);
  EXPECT_EQ(kBanner + kGuardTaken + kPressAnyKey, second.output) << Visible(second.output);
  EXPECT_EQ(1, second.exitCode);
  StopPtySession(&holder);
}

TEST_F(SessionStart, GuardIsFreedWhenItsHolderIsKilled) {
  const SharedNetworkNamespace both;
  PtySession holder;
  const PtySessionStop stop{&holder};
  ASSERT_NO_FATAL_FAILURE(StartGuardHolder(dir_, both.fd, &holder));
  ASSERT_EQ(0, kill(holder.pid, SIGKILL));
  ASSERT_TRUE(WaitForExit(&holder, kWaitMs));
  StopPtySession(&holder);
  ASSERT_EQ(SIGKILL, EndingSignal(holder));

  const TerminalRun next = RunInTerminal(dir_, {}, {{kOffer, "n"}}, In(both.fd));
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer), next.output)
      << Visible(next.output);
  EXPECT_EQ(0, next.exitCode);
}

// A test that meets the guard's refusal while it waits for other text fails there and then, with
// a message that says so, rather than at the end of the wait.
TEST_F(SessionStart, GuardsRefusalFailsAWaitForOtherTextAtOnce) {
  const SharedNetworkNamespace both;
  PtySession holder;
  const PtySessionStop stopHolder{&holder};
  ASSERT_NO_FATAL_FAILURE(StartGuardHolder(dir_, both.fd, &holder));
  PtySession second;
  const PtySessionStop stopSecond{&second};
  PtyOptions options = In(both.fd);
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&second, SimProgram(), options));
  bool seen = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(seen = WaitForText(&second, OnTerminal(kOffer), kWaitMs),
                          "refused by the single-instance guard");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs / 4));
  EXPECT_FALSE(seen);
  EXPECT_TRUE(second.metGuard);
  // The refusal itself is awaited as usual.
  ASSERT_TRUE(WaitForText(&second, OnTerminal(kGuardTaken + kPressAnyKey), kWaitMs));
  ASSERT_TRUE(TypeKeys(&second, "x"));
  ASSERT_TRUE(WaitForExit(&second, kWaitMs));
  EXPECT_EQ(1, ExitCode(second));
}

// The guard's name as another recorder application of the machine takes it: "DorvanKesh" in the
// abstract namespace of the test's own (the machine's) network namespace. A name that a copy
// running elsewhere on the machine holds stays with it: taken is taken.
class MachineGuardName {
 public:
  MachineGuardName() {
    HoldMachineNamespace();
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      if (attempt > 0) usleep(50 * 1000);
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return;
      static const char kName[] = "DorvanKesh";
      struct sockaddr_un address;
      std::memset(&address, 0, sizeof(address));
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, kName, sizeof(kName) - 1);  // sun_path[0] == 0: abstract
      const auto size =
          static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof(kName));
      if (bind(fd_, reinterpret_cast<struct sockaddr*>(&address), size) == 0) return;
      error_ = errno;
      close(fd_);
      fd_ = -1;
      if (error_ != EADDRINUSE) return;
    }
  }
  ~MachineGuardName() {
    if (fd_ >= 0) close(fd_);
  }
  // Held here, or by another program of the machine.
  bool Taken() const { return fd_ >= 0 || error_ == EADDRINUSE; }
  std::string Error() const { return std::strerror(error_); }

 private:
  int fd_ = -1;
  int error_ = 0;
};

struct MachineNameCase {
  const char* name;
  int networkNamespace;
  std::vector<Cue> steps;
  std::string shown;
  int exitCode;
  size_t exchanges;
};

void PrintTo(const MachineNameCase& c, std::ostream* out) {
  *out << c.name;
}

class MachineName : public TempDirTest, public testing::WithParamInterface<MachineNameCase> {};

// The machine's guard refuses a program in the machine's namespace, the one test that runs there;
// a program in a namespace of its own, as every other test runs it, never meets that guard.
TEST_P(MachineName, TakenRefusesOnlyTheProgramsInTheMachinesNamespace) {
  const MachineNameCase& c = GetParam();
  if (c.networkNamespace == kOwnNetworkNamespace && !NetworkNamespacesAvailable())
    GTEST_SKIP() << "no network namespace can be made here";
  const MachineGuardName taken;
  ASSERT_TRUE(taken.Taken()) << "cannot bind the guard's name: " << taken.Error();
  const TerminalRun run = RunInTerminal(dir_, {}, c.steps, In(c.networkNamespace));
  EXPECT_EQ(OnTerminal(c.shown), run.output) << Visible(run.output);
  EXPECT_EQ(c.exitCode, run.exitCode);
  ASSERT_TRUE(run.report.read);
  EXPECT_EQ(c.exchanges, run.report.exchanges.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineName,
    testing::Values(MachineNameCase{"MachinesNamespace",
                                    kMachineNetworkNamespace,
                                    {{kGuardTaken + kPressAnyKey, "x"}},
                                    kBanner + kGuardTaken + kPressAnyKey,
                                    1,
                                    0},
                    MachineNameCase{"OwnNamespace",
                                    kOwnNetworkNamespace,
                                    {{kOffer, "n"}},
                                    kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer,
                                    0,
                                    IdentificationExchanges().size()}),
    [](const testing::TestParamInfo<MachineNameCase>& testCase) {
      return std::string(testCase.param.name);
    });

// ---- Terminal modes ----------------------------------------------------------------------

bool WaitingModes(const struct termios& modes) {
  // The connection wait: no echo, no line editing, no flow control, signal keys on, output as it
  // was.
  return (modes.c_lflag & (ICANON | ECHO)) == 0 && (modes.c_lflag & ISIG) != 0 &&
         (modes.c_iflag & IXON) == 0 && (modes.c_oflag & (OPOST | ONLCR)) == (OPOST | ONLCR);
}

bool KeyReadModes(const struct termios& modes) {
  return (modes.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (modes.c_iflag & IXON) == 0 &&
         (modes.c_oflag & (OPOST | ONLCR)) == (OPOST | ONLCR);
}

enum class Ending { kKeyAtOffer, kCtrlCAtOffer, kCtrlCDuringWait, kSigterm, kSighup };

struct ModesCase {
  const char* name;
  Ending ending;
  int exitCode;  // -1: ended by signal
  int signal;
};

void PrintTo(const ModesCase& c, std::ostream* out) {
  *out << c.name;
}

class TerminalModes : public TempDirTest, public testing::WithParamInterface<ModesCase> {};

TEST_P(TerminalModes, AreAsFoundAfterEveryEnd) {
  const ModesCase& c = GetParam();
  const struct termios before = UnusualUserModes();
  ASSERT_NE(0u, before.c_lflag & ICANON);
  ASSERT_NE(0u, before.c_iflag & IXON);
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.modes = &before;
  options.stderrFile = dir_ + "/stderr.txt";
  const bool waitForRecorder = c.ending == Ending::kCtrlCDuringWait;
  if (waitForRecorder) options.args = {"--plug-after-ms", "never"};
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));

  if (waitForRecorder) {
    ASSERT_TRUE(WaitForText(&session, OnTerminal(kNotConnected), kWaitMs));
    EXPECT_TRUE(WaitForTerminalModes(session, WaitingModes, kWaitMs));
  } else {
    ASSERT_TRUE(WaitForText(&session, OnTerminal(kOffer), kWaitMs)) << Visible(session.output);
    EXPECT_TRUE(WaitForTerminalModes(session, KeyReadModes, kWaitMs));
  }
  switch (c.ending) {
    case Ending::kKeyAtOffer:
      ASSERT_TRUE(TypeKeys(&session, "n"));
      break;
    case Ending::kCtrlCAtOffer:
    case Ending::kCtrlCDuringWait:
      ASSERT_TRUE(TypeKeys(&session, kCtrlC));
      break;
    case Ending::kSigterm:
      ASSERT_EQ(0, kill(session.pid, SIGTERM));
      break;
    case Ending::kSighup:
      ASSERT_EQ(0, kill(session.pid, SIGHUP));
      break;
  }
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(session, &after));
  StopPtySession(&session);

  EXPECT_TRUE(SameModes(before, after))
      << std::hex << "lflag " << before.c_lflag << " became " << after.c_lflag << ", iflag "
      << before.c_iflag << " became " << after.c_iflag;
  EXPECT_EQ(c.exitCode, ExitCode(session));
  EXPECT_EQ(c.signal, EndingSignal(session));
  const std::string shown = waitForRecorder
                                ? kBanner + kNotConnected
                                : kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer;
  EXPECT_EQ(OnTerminal(shown), session.output) << Visible(session.output);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TerminalModes,
    testing::Values(ModesCase{"KeyAtThePrompt", Ending::kKeyAtOffer, 0, 0},
                    ModesCase{"CtrlCAtThePromptIsAKey", Ending::kCtrlCAtOffer, 0, 0},
                    ModesCase{"CtrlCDuringTheWaitInterrupts", Ending::kCtrlCDuringWait, -1, SIGINT},
                    ModesCase{"TerminatedAtThePrompt", Ending::kSigterm, -1, SIGTERM},
                    ModesCase{"HungUpAtThePrompt", Ending::kSighup, -1, SIGHUP}),
    [](const testing::TestParamInfo<ModesCase>& testCase) {
      return std::string(testCase.param.name);
    });

// ---- Input and output redirected, or no terminal at all ----------------------------------

TEST_F(SessionStart, KeysComeFromTheTerminalWhenStandardInputIsRedirected) {
  const std::string input = dir_ + "/input.txt";
  std::ofstream(input) << "nnnn\n";  // would decline the offer if it were read
  PtyOptions options;
  options.stdinFile = input;
  const TerminalRun run = RunInTerminal(dir_, {}, {{kOffer, "Y"}, {kLoadPrompt, "x"}}, options);
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer + kWarning +
                       kLoadPrompt),
            run.output)
      << Visible(run.output);
  EXPECT_EQ(0, run.exitCode);
}

// ---- Standard descriptors closed at start -------------------------------------------------

struct ClosedCase {
  const char* name;
  std::string program;
  std::vector<int> closed;
  std::string waitingKey;  // ends the run from its first wait
  std::string shown;       // what the terminal shows: standard output, when it is open
};

void PrintTo(const ClosedCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<ClosedCase> ClosedCases() {
  const std::string offered = kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer;
  std::vector<ClosedCase> cases = {
      {"InputClosed", SimProgram(), {0}, "n", offered},
      {"OutputClosed", SimProgram(), {1}, "n", ""},
      {"ErrorClosed", SimProgram(), {2}, "n", offered},
      {"AllThreeClosed", SimProgram(), {0, 1, 2}, "n", ""},
  };
#if defined(VKUPDATE_PROGRAM)
  // The libusb program, where the library's own descriptors took the closed places; without a
  // recorder on the bus it waits for one, and Esc ends the wait.
  cases.push_back({"UsbProgramOutputClosed", VKUPDATE_PROGRAM, {1}, kEsc, ""});
  cases.push_back({"UsbProgramErrorClosed", VKUPDATE_PROGRAM, {2}, kEsc, kBanner + kNotConnected});
#endif
  return cases;
}

class ClosedAtStart : public TempDirTest, public testing::WithParamInterface<ClosedCase> {};

// A closed descriptor gets /dev/null before anything else opens a file, so that no file or
// device of the program lands on it and receives the messages meant for it.
TEST_P(ClosedAtStart, GetsDevNullAndTheRunGoesOn) {
  const ClosedCase& c = GetParam();
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.closedDescriptors = c.closed;
  ASSERT_TRUE(StartPtySession(&session, c.program, options));
  ASSERT_TRUE(WaitForTerminalModes(session, ProgramModes, kWaitMs)) << Visible(session.output);
  for (int fd : c.closed) {
    const std::filesystem::path link =
        "/proc/" + std::to_string(session.pid) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ("/dev/null", std::filesystem::read_symlink(link, error).string())
        << "descriptor " << fd << " " << error.message();
  }
  if (c.shown.empty()) {
    ASSERT_TRUE(StillRunningAfter(&session, 100));
  } else {
    ASSERT_TRUE(WaitForText(&session, OnTerminal(c.shown), kWaitMs)) << Visible(session.output);
  }
  ASSERT_TRUE(TypeKeys(&session, c.waitingKey));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs)) << Visible(session.output);
  StopPtySession(&session);
  EXPECT_EQ(OnTerminal(c.shown), session.output) << Visible(session.output);
  EXPECT_EQ(0, ExitCode(session));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedAtStart, testing::ValuesIn(ClosedCases()),
                         [](const testing::TestParamInfo<ClosedCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

struct NoTerminalCase {
  const char* name;
  std::vector<std::string> args;
  std::string output;
  int exitCode;
  std::string errors = "";
};

void PrintTo(const NoTerminalCase& c, std::ostream* out) {
  *out << c.name;
}

class WithoutTerminal : public TempDirTest, public testing::WithParamInterface<NoTerminalCase> {};

// No key can ever come: every key read gives Esc at once, so the run never hangs, neither at a
// prompt (declined) nor in the connection wait (ended as by Esc). Output goes out untranslated.
TEST_P(WithoutTerminal, EndsEveryWaitAtOnce) {
  const NoTerminalCase& c = GetParam();
  PtyOptions options;
  options.noTerminal = true;
  const TerminalRun run = RunInTerminal(dir_, c.args, {}, options);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(c.output, run.output) << Visible(run.output);
  EXPECT_EQ(c.exitCode, run.exitCode);
  EXPECT_EQ(c.errors, run.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutTerminal,
    testing::Values(
        NoTerminalCase{"RecorderPresent",
                       {},
                       kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer,
                       0},
        NoTerminalCase{
            "RecorderNeverArrives", {"--plug-after-ms", "never"}, kBanner + kNotConnected, 0},
        NoTerminalCase{
            "RecorderArrivesLater", {"--plug-after-ms", "3000"}, kBanner + kNotConnected, 0},
        NoTerminalCase{
            "NoBootLoader",
            {"--boot-loader", "none", "--firmware", "none"},
            kBanner + kConnected + kNoBootLoader + kPressAnyKey,
            0,
            "vkupdate-sim: GetBootLoaderVersion failed: refused by the recorder. " + kRunAgain}),
    [](const testing::TestParamInfo<NoTerminalCase>& testCase) {
      return std::string(testCase.param.name);
    });

#if defined(VKUPDATE_PROGRAM)
// The libusb program has the same key input: without a recorder on the bus and without any
// terminal it ends its wait at once.
TEST_F(SessionStart, UsbProgramWithoutTerminalEndsItsWaitAtOnce) {
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.noTerminal = true;
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&session, VKUPDATE_PROGRAM, options));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs)) << Visible(session.output);
  StopPtySession(&session);
  EXPECT_EQ(kBanner + kNotConnected, session.output) << Visible(session.output);
  EXPECT_EQ(0, ExitCode(session));
}
#endif

}  // namespace
