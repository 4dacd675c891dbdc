// The real program in pseudo-terminals: ended by SIGTERM, SIGHUP or Ctrl+C while it waits for the
// recorder or for a key, or at the end of a replacement during which the signal was held, or by
// SIGABRT, it leaves the terminal's settings as it found them; two copies started at the same
// moment: exactly one gets past the guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/pty_session.h"

namespace {

constexpr int kWaitMs = 20000;

// Starts vkupdate-sim in a new terminal with the given settings, its slave side kept open here so
// the settings can still be read after the program ends; with a gate (a pipe) the program starts
// once the gate's write end is closed everywhere. It runs in a network namespace of its own
// unless given one to share.
bool Start(PtySession* child, const std::vector<std::string>& args, const struct termios& modes,
           const int* gate = nullptr, int networkNamespace = kOwnNetworkNamespace) {
  PtyOptions options;
  options.args = args;
  options.modes = &modes;
  options.startGate = gate;
  options.keepSlave = true;
  options.networkNamespace = networkNamespace;
  return StartPtySession(child, VK_SIM_PROGRAM, options);
}

enum class Moment { kConnectionWait, kPrompt, kRestartWait };
enum class Ending { kSigterm, kSighup, kCtrlC, kSigabrt };

struct SignalCase {
  const char* name;
  Moment moment;
  Ending ending;
  int signal;
};

class EndedBySignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EndedBySignal, LeavesTheTerminalAsFound) {
  const SignalCase& c = GetParam();
  const struct termios before = UnusualUserModes();
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  PtySession child;
  const PtySessionStop stop{&child};
  std::vector<std::string> args;
  std::string waitingText;
  if (c.moment == Moment::kConnectionWait) {
    args = {"--plug-after-ms", "never"};
    waitingText = OnTerminal(kNotConnected);
  } else if (c.moment == Moment::kPrompt) {
    waitingText = OnTerminal(kPromptEnd);
  } else {
    // After each restart request of the firmware replacement the recorder stays away for seconds.
    // The signal is held until the replacement is done; then it ends the program.
    args = {"--boot-loader", "2.1", "--restart-absent-polls", "2000"};
    waitingText = kReplacingFirmware;
  }
  ASSERT_TRUE(Start(&child, args, before));
  if (c.moment == Moment::kRestartWait) {
    ASSERT_TRUE(WaitForText(&child, OnTerminal(kPromptEnd), kWaitMs)) << child.output;
    ASSERT_TRUE(TypeKeys(&child, "y"));
    ASSERT_TRUE(WaitForText(&child, OnTerminal(kLoadPrompt), kWaitMs)) << child.output;
    ASSERT_TRUE(TypeKeys(&child, "l"));
  }
  ASSERT_TRUE(WaitForText(&child, waitingText, kWaitMs)) << child.output;
  usleep(100 * 1000);  // well inside the wait
  struct termios during;
  ASSERT_TRUE(ReadTerminalModes(child, &during));
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "the program did not change the settings";
  EXPECT_EQ(during.c_iflag & IXON, 0u) << "flow control is still on";

  switch (c.ending) {
    case Ending::kSigterm:
      ASSERT_EQ(kill(child.pid, SIGTERM), 0);
      break;
    case Ending::kSighup:
      ASSERT_EQ(kill(child.pid, SIGHUP), 0);
      break;
    case Ending::kSigabrt:
      ASSERT_EQ(kill(child.pid, SIGABRT), 0);
      break;
    default:
      ASSERT_TRUE(TypeKeys(&child, "\x03"));
      break;
  }
  ASSERT_TRUE(WaitForExit(&child, kWaitMs)) << child.output;
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(child, &after));
  StopPtySession(&child);
  EXPECT_TRUE(SameModes(before, after))
      << std::hex << "lflag " << before.c_lflag << " became " << after.c_lflag;
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
  EXPECT_EQ(WTERMSIG(child.status), c.signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedBySignal,
    ::testing::Values(
        SignalCase{"SigtermInTheConnectionWait", Moment::kConnectionWait, Ending::kSigterm,
                   SIGTERM},
        SignalCase{"SighupInTheConnectionWait", Moment::kConnectionWait, Ending::kSighup, SIGHUP},
        SignalCase{"CtrlCInTheConnectionWait", Moment::kConnectionWait, Ending::kCtrlC, SIGINT},
        SignalCase{"SigtermAtAPrompt", Moment::kPrompt, Ending::kSigterm, SIGTERM},
        SignalCase{"SigabrtAtAPrompt", Moment::kPrompt, Ending::kSigabrt, SIGABRT},
        SignalCase{"SigabrtInTheConnectionWait", Moment::kConnectionWait, Ending::kSigabrt,
                   SIGABRT},
        SignalCase{"SigtermHeldInARestartWait", Moment::kRestartWait, Ending::kSigterm, SIGTERM},
        SignalCase{"SighupHeldInARestartWait", Moment::kRestartWait, Ending::kSighup, SIGHUP},
        SignalCase{"CtrlCHeldInARestartWait", Moment::kRestartWait, Ending::kCtrlC, SIGINT}),
    [](const ::testing::TestParamInfo<SignalCase>& testCase) { return testCase.param.name; });

TEST(TwoCopies, StartedAtTheSameMomentOnlyOneGetsPastTheGuard) {
  const std::string refused = OnTerminal(kGuardTaken + kPressAnyKey);
  const std::string waiting = OnTerminal(kNotConnected);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const SharedNetworkNamespace both;  // the two copies meet there, and nothing else
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    PtySession copies[2];
    const PtySessionStop stops[2] = {{&copies[0]}, {&copies[1]}};
    for (PtySession& copy : copies) {
      ASSERT_TRUE(Start(&copy, {"--plug-after-ms", "never"}, UnusualUserModes(), gate, both.fd));
    }
    close(gate[0]);
    close(gate[1]);  // both copies go at once
    int passed = 0;
    int refusedCount = 0;
    for (PtySession& copy : copies) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (copy.output.find(refused) == std::string::npos &&
             copy.output.find(waiting) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        PumpOutput(&copy, 50);
      }
      refusedCount += copy.output.find(refused) != std::string::npos;
      passed += copy.output.find(waiting) != std::string::npos;
    }
    // Only once both have met the guard: a copy that ended earlier would free it for the other.
    for (PtySession& copy : copies) {
      // A key ends the refused copy; Esc ends the one that waits for the recorder.
      const bool wasRefused = copy.output.find(refused) != std::string::npos;
      ASSERT_TRUE(TypeKeys(&copy, wasRefused ? "x" : "\x1b"));
    }
    for (PtySession& copy : copies) {
      ASSERT_TRUE(WaitForExit(&copy, kWaitMs)) << copy.output;
      const bool wasRefused = copy.output.find(refused) != std::string::npos;
      ASSERT_TRUE(WIFEXITED(copy.status));
      EXPECT_EQ(WEXITSTATUS(copy.status), wasRefused ? 1 : 0) << copy.output;
      StopPtySession(&copy);
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(refusedCount, 1);
  }
}

}  // namespace
