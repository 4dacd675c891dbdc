// The sleep of a wait on Linux, in this program's own code: a key on the terminal or a report of
// the USB watch ends it at once, whatever its longest sleep; with neither it still ends by itself,
// so a restart wait gives up in its time. The session's connection wait sleeps so too, and Esc
// typed at "Device is not connected." ends it at once. Each case runs in a child process on a
// terminal of its own; a child that does not come back from the wait is stopped by a hang guard,
// far beyond any time the wait may take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/session.h"
#include "link/driver_link.h"
#include "platform/linux/linux_host.h"
#include "tests/support/scripted_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHangGuardMs = 10000;
constexpr uint32_t kNeverWakesMs = 600000;  // a longest sleep that no case may wait out

// What the child's watch sees, set before the fork.
int gEventPipe[2] = {-1, -1};  // the USB watch's descriptor: a byte written is a report
bool gChangeReported = false;  // what the watch's first take says

int WatchDescriptors(struct pollfd* fds, int max) {
  if (max < 1) return 0;
  fds[0] = {gEventPipe[0], POLLIN, 0};
  return 1;
}

// A byte taken in is a change reported, as a device's arrival is.
bool TakeWatchEvents() {
  char drained[16];
  bool changed = gChangeReported;
  while (read(gEventPipe[0], drained, sizeof(drained)) > 0) changed = true;
  gChangeReported = false;
  return changed;
}

// Reads until the text has come or the child's side has closed; false when it did not come.
bool AwaitText(int fd, const std::string& text, std::string* seen, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen->find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd poller = {fd, POLLIN, 0};
    if (poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got <= 0) return false;
    seen->append(chunk, static_cast<size_t>(got));
  }
  return true;
}

enum class Wake { kKey, kUsbEvent, kChangeAlreadyReported, kNothing };

struct WaitCase {
  const char* name;
  Wake wake;
  uint32_t longestSleepMs;
  std::string after;  // what the child says once back from the wait
};

void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

// The child: on its own terminal, one wait for a change, then what it left behind.
[[noreturn]] void RunWaitInChild(const WaitCase& c) {
  StartLinuxHost("wait-test");
  static LinuxDeviceWatch watch;
  watch = {WatchDescriptors, TakeWatchEvents, c.longestSleepMs};
  SetLinuxDeviceWatch(&watch);
  gChangeReported = c.wake == Wake::kChangeAlreadyReported;
  std::printf("waiting\n");
  std::fflush(stdout);
  LinuxWaitForChange(true);
  // The event was taken in; a key is left for the key read.
  struct pollfd event = {gEventPipe[0], POLLIN, 0};
  const bool eventLeft = poll(&event, 1, 0) > 0;
  const bool key = LinuxKeyWaiting();
  std::printf("back: event %s, key %s\n", eventLeft ? "left" : "taken",
              key ? std::to_string(LinuxReadKeyCode()).c_str() : "none");
  std::fflush(stdout);
  RestoreLinuxTerminal();
  _exit(0);
}

class DeviceWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DeviceWaitTest, EndsAtOnceOnWhatItWatches) {
  const WaitCase& c = GetParam();
  ASSERT_EQ(pipe2(gEventPipe, O_CLOEXEC | O_NONBLOCK), 0);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) RunWaitInChild(c);
  close(gEventPipe[0]);
  std::string seen;
  const bool waiting = AwaitText(master, "waiting", &seen, kHangGuardMs);
  // Most likely asleep in the wait by then; if not, what comes must still end it.
  usleep(50000);
  if (waiting && c.wake == Wake::kKey) {
    EXPECT_EQ(write(master, "\x1b", 1), 1);
  }
  if (waiting && c.wake == Wake::kUsbEvent) {
    EXPECT_EQ(write(gEventPipe[1], "e", 1), 1);
  }
  const bool back = waiting && AwaitText(master, "back:", &seen, kHangGuardMs) &&
                    AwaitText(master, "\n", &seen, kHangGuardMs);
  if (!back) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  close(gEventPipe[1]);
  ASSERT_TRUE(waiting) << seen;
  ASSERT_TRUE(back) << "the wait did not end: " << seen;
  EXPECT_NE(seen.find(c.after), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, DeviceWaitTest,
    ::testing::Values(
        WaitCase{"KeyOnTheTerminal", Wake::kKey, kNeverWakesMs, "back: event taken, key 27"},
        WaitCase{"UsbEvent", Wake::kUsbEvent, kNeverWakesMs, "back: event taken, key none"},
        // A change taken in with what the last presence test left behind: no sleep at all.
        WaitCase{"ChangeAlreadyReported", Wake::kChangeAlreadyReported, kNeverWakesMs,
                 "back: event taken, key none"},
        WaitCase{"NothingAtAll", Wake::kNothing, 20, "back: event taken, key none"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The connection wait of a run with no recorder, on a terminal, with a USB watch that never reports
// and never wakes by itself: Esc typed while it sleeps ends the run there.
GuardResult NoOtherCopyRuns(const char*) {
  return GuardResult::kCreated;
}

[[noreturn]] void RunConnectionWaitInChild() {
  StartLinuxHost("wait-test");
  static HostServices host;
  host = LinuxHostServices();
  host.createGuard = NoOtherCopyRuns;  // the machine's guard belongs to other runs
  SetHostServices(&host);
  static LinuxDeviceWatch watch;
  watch = {WatchDescriptors, TakeWatchEvents, kNeverWakesMs};
  SetLinuxDeviceWatch(&watch);
  gChangeReported = false;
  InstallScriptedDriver();  // no device under any name
  RecorderPlace place = {false, {}};
  const RecorderPlaceLoan placeLent(&place);
  const SessionStart start = StartSession(&place);
  std::printf("back: identified %d, exit code %d; done\n", start.identified ? 1 : 0,
              start.exitCode);
  std::fflush(stdout);
  RestoreLinuxTerminal();
  _exit(0);
}

TEST(ConnectionWaitTest, EscOnTheTerminalEndsItAtOnce) {
  ASSERT_EQ(pipe2(gEventPipe, O_CLOEXEC | O_NONBLOCK), 0);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) RunConnectionWaitInChild();
  close(gEventPipe[0]);
  std::string seen;
  const bool waiting = AwaitText(master, "press Esc to exit.", &seen, kHangGuardMs);
  usleep(50000);  // most likely asleep in the wait by then
  if (waiting) {
    EXPECT_EQ(write(master, "\x1b", 1), 1);
  }
  const bool back = waiting && AwaitText(master, "; done", &seen, kHangGuardMs);
  if (!back) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(master);
  close(gEventPipe[1]);
  ASSERT_TRUE(waiting) << seen;
  ASSERT_TRUE(back) << "Esc did not end the wait: " << seen;
  EXPECT_NE(seen.find("back: identified 0, exit code 0"), std::string::npos) << seen;
}

// A restart wait with no key, no USB event and a recorder that never leaves: the sleeps end by
// themselves and the wait gives up when its clock says the minute is over. The clock moves one
// second at each wait for a change that came back.
uint64_t gDrivenNowMs = 0;
int gWaits = 0;

uint64_t DrivenNowMs() {
  return gDrivenNowMs;
}

void WaitAndMoveTheClock(bool keys) {
  LinuxWaitForChange(keys);
  ++gWaits;
  gDrivenNowMs += 1000;
}

TEST(DeviceWaitRestartTest, GivesUpAfterItsMinuteWithNothingToWakeIt) {
  ASSERT_EQ(pipe2(gEventPipe, O_CLOEXEC | O_NONBLOCK), 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    static HostServices host;
    host = LinuxHostServices();
    host.nowMs = DrivenNowMs;
    host.waitForChange = WaitAndMoveTheClock;
    SetHostServices(&host);
    static LinuxDeviceWatch watch;
    watch = {WatchDescriptors, TakeWatchEvents, 20};
    SetLinuxDeviceWatch(&watch);
    InstallScriptedDriver().devices.push_back(ScriptedDevice{});
    const RestartOutcome outcome = WaitForRestart();
    char line[64];
    const int length = std::snprintf(line, sizeof(line), "outcome %d after %d waits",
                                     static_cast<int>(outcome), gWaits);
    if (write(report[1], line, static_cast<size_t>(length)) < 0) _exit(2);
    _exit(0);
  }
  close(report[1]);
  close(gEventPipe[0]);
  std::string seen;
  const bool back = AwaitText(report[0], "waits", &seen, kHangGuardMs);
  if (!back) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(report[0]);
  close(gEventPipe[1]);
  ASSERT_TRUE(back) << "the restart wait did not end: " << seen;
  EXPECT_EQ(seen, "outcome " + std::to_string(static_cast<int>(RestartOutcome::kStayed)) +
                      " after " + std::to_string(kRestartPhaseLimitMs / 1000) + " waits");
}

}  // namespace
