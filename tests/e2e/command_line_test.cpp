// vkupdate's command line in a terminal: --help, --version and an unknown argument end the program
// at once, beside a copy that holds the single-instance guard, and leave the terminal as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/terminal_run.h"

#if defined(VKUPDATE_PROGRAM)

namespace {

// One command-line case. Only the start of standard output is checked against outputStart.
// Standard error must equal errors exactly, and exitCode is the status the program must end with.
struct ArgumentsCase {
  const char* name;
  std::vector<std::string> args;
  std::string outputStart;
  std::string errors;
  int exitCode;
};

// gtest calls this to show a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ArgumentsCase& c, std::ostream* out) {
  *out << c.name;
}

class CommandLine : public TempDirTest, public testing::WithParamInterface<ArgumentsCase> {};

// The holder is started and reaches its firmware prompt before vkupdate runs, so the guard is
// already held when vkupdate starts. Both sessions get the same namespace fd, so they meet there.
TEST_P(CommandLine, EndsAtOnceWithoutTheGuardOrTheTerminal) {
  const ArgumentsCase& c = GetParam();
  const SharedNetworkNamespace both;
  PtySession holder;
  const PtySessionStop stopHolder{&holder};
  PtyOptions holderOptions;
  holderOptions.stderrFile = dir_ + "/holder-stderr.txt";
  holderOptions.networkNamespace = both.fd;
  ASSERT_TRUE(StartPtySession(&holder, SimProgram(), holderOptions));
  ASSERT_TRUE(WaitForText(&holder, OnTerminal(FirmwarePrompt("1.5")), kWaitMs))
      << Visible(holder.output);

  // Terminal modes that a program's own set-up would likely alter. The test compares them with the
  // modes read after the program exits.
  const struct termios before = UnusualUserModes();
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.args = c.args;
  options.modes = &before;
  // The slave side stays open after vkupdate exits, so ReadTerminalModes can still read the modes
  // it left.
  options.keepSlave = true;
  options.stdoutFile = dir_ + "/stdout.txt";
  options.stderrFile = dir_ + "/stderr.txt";
  options.networkNamespace = both.fd;
  ASSERT_TRUE(StartPtySession(&session, VKUPDATE_PROGRAM, options));
  // The modes are read only after the exit, so they are the ones the program left behind.
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  struct termios after;
  ASSERT_TRUE(ReadTerminalModes(session, &after));
  StopPtySession(&session);

  const std::string output = ReadWholeFile(options.stdoutFile);
  // This is a prefix check, so output after the first line passes. The Unknown case has an empty
  // outputStart, so this check always passes for it, and only the guard and banner checks apply.
  EXPECT_EQ(output.substr(0, c.outputStart.size()), c.outputStart) << output;
  EXPECT_EQ(output.find(kGuardTaken), std::string::npos) << "the guard was met";
  EXPECT_EQ(output.find(kBanner), std::string::npos) << "the updater ran";
  EXPECT_EQ(ReadWholeFile(options.stderrFile), c.errors);
  EXPECT_EQ(c.exitCode, ExitCode(session));
  EXPECT_TRUE(SameModes(before, after)) << "the terminal's settings were changed";
  // Standard output and standard error went to files, so anything in session.output was written to
  // the terminal directly.
  EXPECT_EQ("", session.output) << "nothing on the terminal itself";

  // "n" at the holder's firmware prompt ends the holder. The test waits for that exit before
  // stopping the holder's session.
  ASSERT_TRUE(TypeKeys(&holder, "n"));
  ASSERT_TRUE(WaitForExit(&holder, kWaitMs));
  StopPtySession(&holder);
}

const std::string kUnknownFoo = "vkupdate: unrecognized argument 'foo'; try 'vkupdate --help'.\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    testing::Values(
        ArgumentsCase{"Help", {"--help"}, "Usage: vkupdate [--help | --version]\n", "", 0},
        ArgumentsCase{"Version", {"--version"}, "vkupdate 1.3\n", "", 0},
        ArgumentsCase{"Unknown", {"foo"}, "", kUnknownFoo, 2}),
    [](const testing::TestParamInfo<ArgumentsCase>& testCase) {
      // gtest names take only letters, digits and underscores; these names are Help, Version and
      // Unknown.
      return std::string(testCase.param.name);
    });

}  // namespace

#endif
