// The real program in pseudo-terminals: ended by SIGTERM, SIGHUP or Ctrl+C while it waits for the
// recorder or for a restart in the middle of a replacement, it leaves the terminal's settings as
// it found them; two copies started at the same moment: exactly one gets past the guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;

struct Child {
  pid_t pid = -1;
  int master = -1;
  int slave = -1;  // kept open here, so the settings can still be read after the program ends
  std::string output;
  int status = 0;
  bool ended = false;
  ~Child();
};

// Starts vkupdate-sim in a new terminal with the given settings; with a gate (a pipe) the child
// waits until the gate's write end is closed everywhere before it runs the program.
bool Start(Child* child, const std::vector<std::string>& args, const struct termios& modes,
           const int* gate = nullptr) {
  struct winsize size = {24, 80, 0, 0};
  struct termios initial = modes;
  child->pid = forkpty(&child->master, nullptr, &initial, &size);
  if (child->pid < 0) return false;
  if (child->pid == 0) {
    if (gate != nullptr) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VK_SIM_PROGRAM));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VK_SIM_PROGRAM, argv.data());
    _exit(127);
  }
  child->slave = open(ptsname(child->master), O_RDWR | O_NOCTTY);
  return child->slave >= 0;
}

void Pump(Child* child, int timeoutMs) {
  struct pollfd poller = {child->master, POLLIN, 0};
  if (poll(&poller, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  const ssize_t got = read(child->master, buffer, sizeof(buffer));
  if (got > 0) child->output.append(buffer, static_cast<size_t>(got));
}

bool WaitForText(Child* child, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (child->output.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump(child, 50);
  }
  return true;
}

bool WaitForEnd(Child* child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    Pump(child, 20);
    if (waitpid(child->pid, &child->status, WNOHANG) == child->pid) {
      child->ended = true;
      return true;
    }
  }
  return false;
}

void Stop(Child* child) {
  if (child->pid > 0 && !child->ended) {
    kill(child->pid, SIGKILL);
    waitpid(child->pid, &child->status, 0);
    child->ended = true;
  }
  if (child->slave >= 0) close(child->slave);
  if (child->master >= 0) close(child->master);
  child->slave = child->master = -1;
}

Child::~Child() {
  Stop(this);
}

// A user's settings with a few unusual choices, so that a restore to fixed settings shows.
struct termios UserModes() {
  int master = -1;
  int slave = -1;
  struct termios modes;
  std::memset(&modes, 0, sizeof(modes));
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &modes);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHOKE);
    modes.c_cc[VMIN] = 3;
    modes.c_cc[VKILL] = 0x0B;
    tcsetattr(slave, TCSANOW, &modes);
    tcgetattr(slave, &modes);
    close(slave);
    close(master);
  }
  return modes;
}

bool SameModes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

enum class Moment { kConnectionWait, kRestartWait };
enum class Ending { kSigterm, kSighup, kCtrlC };

struct SignalCase {
  const char* name;
  Moment moment;
  Ending ending;
  int signal;
};

class EndedBySignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EndedBySignal, LeavesTheTerminalAsFound) {
  const SignalCase& c = GetParam();
  const struct termios before = UserModes();
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  Child child;
  std::vector<std::string> args;
  std::string waitingText;
  if (c.moment == Moment::kConnectionWait) {
    args = {"--plug-after-ms", "never"};
    waitingText = "press Esc to exit.\r\n";
  } else {
    // After the firmware replacement's first restart request the recorder stays away a long time.
    args = {"--boot-loader", "2.1", "--restart-absent-polls", "4000000000"};
    waitingText = "Replacing firmware...";
  }
  ASSERT_TRUE(Start(&child, args, before));
  if (c.moment == Moment::kRestartWait) {
    ASSERT_TRUE(WaitForText(&child, "or other key to exit.\r\n")) << child.output;
    ASSERT_EQ(write(child.master, "y", 1), 1);
    ASSERT_TRUE(WaitForText(&child, "confirm load or other key to exit.\r\n")) << child.output;
    ASSERT_EQ(write(child.master, "l", 1), 1);
  }
  ASSERT_TRUE(WaitForText(&child, waitingText)) << child.output;
  usleep(100 * 1000);  // well inside the wait
  struct termios during;
  ASSERT_EQ(tcgetattr(child.slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "the program did not change the settings";

  switch (c.ending) {
    case Ending::kSigterm:
      ASSERT_EQ(kill(child.pid, SIGTERM), 0);
      break;
    case Ending::kSighup:
      ASSERT_EQ(kill(child.pid, SIGHUP), 0);
      break;
    default:
      ASSERT_EQ(write(child.master, "\x03", 1), 1);
      break;
  }
  ASSERT_TRUE(WaitForEnd(&child)) << child.output;
  struct termios after;
  ASSERT_EQ(tcgetattr(child.slave, &after), 0);
  Stop(&child);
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
        SignalCase{"SigtermInARestartWait", Moment::kRestartWait, Ending::kSigterm, SIGTERM},
        SignalCase{"SighupInARestartWait", Moment::kRestartWait, Ending::kSighup, SIGHUP},
        SignalCase{"CtrlCInARestartWait", Moment::kRestartWait, Ending::kCtrlC, SIGINT}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

TEST(TwoCopies, StartedAtTheSameMomentOnlyOneGetsPastTheGuard) {
  const std::string refused =
      "Close all other digital recorder applications and try again.\r\nPress any key to exit.\r\n";
  const std::string waiting = "press Esc to exit.\r\n";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    Child copies[2];
    for (Child& copy : copies) {
      ASSERT_TRUE(Start(&copy, {"--plug-after-ms", "never"}, UserModes(), gate));
    }
    close(gate[0]);
    close(gate[1]);  // both copies go at once
    int passed = 0;
    int refusedCount = 0;
    for (Child& copy : copies) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (copy.output.find(refused) == std::string::npos &&
             copy.output.find(waiting) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        Pump(&copy, 50);
      }
      const bool wasRefused = copy.output.find(refused) != std::string::npos;
      refusedCount += wasRefused;
      passed += copy.output.find(waiting) != std::string::npos;
      // A key ends the refused copy; Esc ends the one that waits for the recorder.
      ASSERT_EQ(write(copy.master, wasRefused ? "x" : "\x1b", 1), 1);
    }
    for (Child& copy : copies) {
      ASSERT_TRUE(WaitForEnd(&copy)) << copy.output;
      const bool wasRefused = copy.output.find(refused) != std::string::npos;
      ASSERT_TRUE(WIFEXITED(copy.status));
      EXPECT_EQ(WEXITSTATUS(copy.status), wasRefused ? 1 : 0) << copy.output;
      Stop(&copy);
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(refusedCount, 1);
  }
}

}  // namespace
