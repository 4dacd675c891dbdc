// vkupdate-sim's own options at work (state carried between runs, images from a folder, the
// report), standard output redirected to a file, and keys typed ahead of their prompts.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/terminal_run.h"

namespace {

class SimRun : public TempDirTest {
 protected:
  // Writes sample images with the given versions (hexadecimal words) into a new folder.
  std::string MakeImages(const std::string& name, const std::string& offered,
                         const std::string& required) {
    const std::string folder = dir_ + "/" + name;
    std::filesystem::create_directory(folder);
    const pid_t pid = fork();
    if (pid == 0) {
      execl(ImageMakerProgram().c_str(), ImageMakerProgram().c_str(), folder.c_str(),
            offered.c_str(), required.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot make sample images";
    return folder;
  }
};

TEST_F(SimRun, StateFileShowsTheUpdatedRecorderOnTheNextRun) {
  const std::string state = dir_ + "/recorder.json";
  const TerminalRun first = RunInTerminal(dir_, {"--state", state}, kDefaultUpdateKeys);
  ASSERT_EQ(OnTerminal(kDefaultUpdateRun), first.output) << Visible(first.output);

  // The file alone defines the recorder now: the version and serial options are ignored.
  const TerminalRun second = RunInTerminal(
      dir_, {"--state", state, "--boot-loader", "3.0", "--firmware", "1.0", "--serial", "OTHER"},
      {{kOffer, "n"}});
  EXPECT_EQ(OnTerminal(kBanner + Identification("2.1", "1.5", "ABCDEW12345") + kOffer),
            second.output)
      << Visible(second.output);
  EXPECT_EQ(0, second.exitCode);
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), second.report.exchanges));
}

TEST_F(SimRun, ImagesFromAFolderReplaceTheProgramsOwn) {
  // Firmware 2.3 that any boot loader from 1.0 on can take.
  const std::string images = MakeImages("images", "0x0203", "0x0100");
  const TerminalRun run =
      RunInTerminal(dir_, {"--images", images},
                    {{FirmwarePrompt("2.3"), "Y"}, {kLoadPrompt, "L"}, {kPressAnyKey, "x"}});
  EXPECT_EQ(
      OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345") + FirmwarePrompt("2.3") +
                 kWarning + kLoadPrompt + kReplacingFirmware + kStepOk + kPressAnyKey),
      run.output)
      << Visible(run.output);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("", run.errors);
  Exchanges expected = IdentificationExchanges();
  Append(&expected, FirmwareReplacementExchanges(true));
  EXPECT_TRUE(SameExchanges(expected, run.report.exchanges));
  EXPECT_EQ("1.0", run.report.bootLoaderVersion);
  EXPECT_EQ("2.3", run.report.firmwareVersion);
  EXPECT_EQ("ABCDEW12345", run.report.serial);
}

struct BrokenImageCase {
  const char* name;
  const char* image;
  long size;  // -1: the file is missing
};

void PrintTo(const BrokenImageCase& c, std::ostream* out) {
  *out << c.name;
}

class BrokenImages : public SimRun, public testing::WithParamInterface<BrokenImageCase> {};

// The process's side of a damaged image (each image and each damage is a row of the dialogue's
// unit tests): vkupdate-sim, reading its images from a folder, stops after the identification with
// exit code 3 and a message on standard error, writes its report all the same, and nothing is sent
// to the recorder.
TEST_P(BrokenImages, StopTheRunBeforeTheOfferWithExitCode3) {
  const BrokenImageCase& c = GetParam();
  const std::string images = MakeImages("images", "0x0105", "0x0201");
  const std::string path = images + "/" + c.image;
  if (c.size < 0) {
    std::filesystem::remove(path);
  } else {
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.size));
  }
  const TerminalRun run = RunInTerminal(dir_, {"--images", images}, {});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345")), run.output)
      << Visible(run.output);
  EXPECT_EQ(3, run.exitCode);
  EXPECT_NE(std::string::npos, run.errors.find(c.image)) << "standard error: " << run.errors;
  ASSERT_TRUE(run.report.read) << "the report must be written all the same";
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), run.report.exchanges));
  EXPECT_EQ("1.3", run.report.firmwareVersion);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenImages,
                         testing::Values(BrokenImageCase{"FirmwareMissing", "FWC", -1},
                                         BrokenImageCase{"OldBootLoaderShort", "BRC", 2112}),
                         [](const testing::TestParamInfo<BrokenImageCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

// A serial number with control bytes is shown with '?' in their place, and the upkeep writes back
// the recorder's own bytes with the marker among them.
TEST_F(SimRun, ASerialWithControlBytesIsShownSafelyAndKeptAsItWas) {
  const std::string serial = "AB\x1b[2JC\x9b\x07";
  const std::string shown = "AB?[2JC??";
  const std::string run = kBanner + Identification("1.0", "1.3", shown) + kOffer + kWarning +
                          kLoadPrompt + kUpgradeNeeded + BootLoaderPrompt("1.0", "2.1") +
                          kReplacingBootLoader + kStepOk + kReplacingFirmware + kStepOk +
                          kPressAnyKey;
  const TerminalRun done = RunInTerminal(dir_, {"--serial", serial}, kDefaultUpdateKeys);
  ASSERT_TRUE(done.ended);
  EXPECT_EQ(OnTerminal(run), done.output) << Visible(done.output);
  EXPECT_EQ(0, done.exitCode);
  EXPECT_EQ("", done.errors);
  // "W" goes in at index 5; every other byte is the recorder's.
  const std::string written = "AB\x1b[2WJC\x9b\x07";
  std::string hex;
  for (const char c : written) {
    const auto byte = static_cast<uint8_t>(c);
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  hex.resize(42, '0');
  EXPECT_EQ(hex, done.report.serialHex);
}

TEST_F(SimRun, RedirectedOutputHoldsExactlyTheMessagesBytes) {
  PtyOptions options;
  options.stdoutFile = dir_ + "/stdout.txt";
  const TerminalRun run = RunInTerminal(dir_, {}, kDefaultUpdateKeys, options);
  ASSERT_TRUE(run.ended);
  // Line feeds only; the warning keeps the carriage returns of its own text.
  EXPECT_EQ(kDefaultUpdateRun, run.output) << Visible(run.output);
  EXPECT_EQ("", run.terminal) << "written to the terminal: " << Visible(run.terminal);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("2.1", run.report.bootLoaderVersion);
  EXPECT_EQ("1.5", run.report.firmwareVersion);
}

TEST_F(SimRun, RedirectedOutputIsCompleteWhenASignalEndsTheRun) {
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.stdoutFile = dir_ + "/stdout.txt";
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  ASSERT_TRUE(WaitForText(&session, kOffer, kWaitMs));
  ASSERT_EQ(0, kill(session.pid, SIGTERM));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  EXPECT_EQ(SIGTERM, EndingSignal(session));
  const std::string written = ReadWholeFile(options.stdoutFile);
  EXPECT_EQ(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer, written)
      << Visible(written);
}

TEST_F(SimRun, ProgramInAFolderDeeperThan255CharactersReadsItsOwnImages) {
  // The images ride inside the executable and are read back through its full path, which must
  // never be cut short.
  std::string folder = dir_;
  while (folder.size() < 400) folder += "/" + std::string(60, 'd');
  std::filesystem::create_directories(folder);
  const std::string copy = folder + "/vkupdate-sim";
  std::filesystem::copy_file(SimProgram(), copy);
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&session, copy, options));
  EXPECT_TRUE(WaitForText(&session, OnTerminal(kOffer), kWaitMs)) << Visible(session.output);
  ASSERT_TRUE(TypeKeys(&session, "n"));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  EXPECT_EQ(0, ExitCode(session)) << ReadWholeFile(options.stderrFile);
}

TEST_F(SimRun, ReportThatCannotBeWrittenEndsWithExitCode4) {
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.args = {"--report", dir_ + "/missing-folder/report.json"};
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kOffer), kWaitMs)) << Visible(session.output);
  ASSERT_TRUE(TypeKeys(&session, "n"));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  StopPtySession(&session);
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer),
            session.output)
      << Visible(session.output);
  EXPECT_EQ(4, ExitCode(session));
  const std::string errors = ReadWholeFile(options.stderrFile);
  EXPECT_EQ(0u, errors.find("vkupdate-sim: cannot write " + dir_ + "/missing-folder/report.json"))
      << errors;
}

// ---- The state and report files: nothing of the recorder lost -------------------------------

struct RefusedCase {
  const char* name;
  // Makes the folder's files and gives the run's options, given the test's folder.
  std::vector<std::string> (*prepare)(const std::string& dir);
  std::string says;  // part of the message on standard error
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A state file of another run: regular and read whole, though no test below gets that far.
const std::string kOldContent = "{\"left\": \"as it was\"}\n";

const std::vector<RefusedCase> kRefusedCases = {
    {"OtherDeviceOnTheRecordersSlot",
     [](const std::string& dir) {
       WriteText(dir + "/old.json", kOldContent);
       return std::vector<std::string>{"--state", dir + "/old.json", "--other-device-at", "0"};
     },
     "vkupdate-sim: --other-device-at: slot 0 is taken by the recorder\n"},
    {"StateAndReportByTheSameName",
     [](const std::string& dir) {
       WriteText(dir + "/old.json", kOldContent);
       return std::vector<std::string>{"--state", dir + "/old.json", "--report", dir + "/old.json"};
     },
     "--state and --report name the same file"},
    {"ReportThroughALinkToTheState",
     [](const std::string& dir) {
       WriteText(dir + "/old.json", kOldContent);
       std::filesystem::create_symlink("old.json", dir + "/link.json");
       return std::vector<std::string>{"--state", dir + "/old.json", "--report",
                                       dir + "/link.json"};
     },
     "--state and --report name the same file"},
    {"ReportAHardLinkOfTheState",
     [](const std::string& dir) {
       WriteText(dir + "/old.json", kOldContent);
       std::filesystem::create_hard_link(dir + "/old.json", dir + "/hard.json");
       return std::vector<std::string>{"--state", dir + "/old.json", "--report",
                                       dir + "/hard.json"};
     },
     "--state and --report name the same file"},
    {"NeitherThereYetByAnotherPath",
     [](const std::string& dir) {
       std::filesystem::create_directory(dir + "/sub");
       return std::vector<std::string>{"--state", dir + "/new.json", "--report",
                                       dir + "/sub/../new.json"};
     },
     "--state and --report name the same file"},
    {"StateInAFolderThatIsNotThere",
     [](const std::string& dir) {
       return std::vector<std::string>{"--state", dir + "/no-such-folder/state.json"};
     },
     "cannot create a file in"},
    {"ImagesFolderThatIsNotThere",
     [](const std::string& dir) {
       return std::vector<std::string>{"--images", dir + "/no-such-folder"};
     },
     "--images "},
};

// The names in a folder, in order.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RefusedAtStart : public SimRun, public testing::WithParamInterface<RefusedCase> {};

// Exit code 2 with a message, before anything is shown or sent; every file as it was.
TEST_P(RefusedAtStart, WithExitCode2AndNothingChanged) {
  const RefusedCase& c = GetParam();
  const std::vector<std::string> args = c.prepare(dir_);
  const std::vector<std::string> before = NamesIn(dir_);
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.args = args;
  options.stderrFile = dir_ + "/../" + std::filesystem::path(dir_).filename().string() + ".err";
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs)) << Visible(session.output);
  StopPtySession(&session);
  const std::string errors = ReadWholeFile(options.stderrFile);
  std::filesystem::remove(options.stderrFile);
  EXPECT_EQ(2, ExitCode(session));
  EXPECT_EQ("", session.output) << Visible(session.output);
  EXPECT_EQ(0u, errors.find("vkupdate-sim: ")) << errors;
  EXPECT_NE(std::string::npos, errors.find(c.says)) << errors;
  EXPECT_EQ(before, NamesIn(dir_)) << "a file was made or removed";
  if (std::filesystem::exists(dir_ + "/old.json")) {
    EXPECT_EQ(kOldContent, ReadWholeFile(dir_ + "/old.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedAtStart, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

TEST_F(SimRun, AStateFileHeldByAnotherRunIsRefusedAtStart) {
  const std::string state = dir_ + "/state.json";
  PtySession first;
  const PtySessionStop stop{&first};
  PtyOptions options;
  options.args = {"--state", state, "--plug-after-ms", "never"};
  options.stderrFile = dir_ + "/first-stderr.txt";
  ASSERT_TRUE(StartPtySession(&first, SimProgram(), options));
  ASSERT_TRUE(WaitForText(&first, OnTerminal(kNotConnected), kWaitMs)) << Visible(first.output);

  // In a namespace of its own: the single-instance guard would not stop it.
  const TerminalRun second = RunInTerminal(dir_, {"--state", state}, {});
  EXPECT_EQ(2, second.exitCode);
  EXPECT_EQ("", second.output) << Visible(second.output);
  EXPECT_NE(std::string::npos, second.errors.find("in use by another run")) << second.errors;
  EXPECT_FALSE(second.report.read) << "the refused run wrote a report";

  ASSERT_TRUE(TypeKeys(&first, kEsc));
  ASSERT_TRUE(WaitForExit(&first, kWaitMs));
  EXPECT_EQ(0, ExitCode(first));
  const TerminalRun next = RunInTerminal(dir_, {"--state", state}, {{kOffer, "n"}});
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer), next.output)
      << Visible(next.output);
}

// The copy that the single-instance guard refuses leaves the recorder to the run that holds it.
TEST_F(SimRun, ACopyRefusedByTheGuardWritesNoState) {
  const SharedNetworkNamespace both;
  PtySession holder;
  const PtySessionStop stop{&holder};
  PtyOptions holderOptions;
  holderOptions.args = {"--plug-after-ms", "never"};
  holderOptions.networkNamespace = both.fd;
  ASSERT_TRUE(StartPtySession(&holder, SimProgram(), holderOptions));
  ASSERT_TRUE(WaitForText(&holder, OnTerminal(kNotConnected), kWaitMs)) << Visible(holder.output);

  PtyOptions options;
  options.networkNamespace = both.fd;
  const std::string state = dir_ + "/state.json";
  const TerminalRun refused =
      RunInTerminal(dir_, {"--state", state}, {{kGuardTaken + kPressAnyKey, "x"}}, options);
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_FALSE(std::filesystem::exists(state)) << "the refused copy wrote a state";
  EXPECT_TRUE(refused.report.read);
  ASSERT_TRUE(TypeKeys(&holder, kEsc));
  ASSERT_TRUE(WaitForExit(&holder, kWaitMs));
}

// A link stays a link; the file it names, also one not there yet, gets the recorder.
TEST_F(SimRun, StateAndReportThroughLinksAreWrittenThroughThem) {
  std::filesystem::create_directory(dir_ + "/kept");
  std::filesystem::create_symlink("kept/recorder.json", dir_ + "/state-link.json");
  // The report that every run here writes.
  std::filesystem::create_symlink(dir_ + "/kept/report.json", dir_ + "/report.json");
  const TerminalRun first =
      RunInTerminal(dir_, {"--state", dir_ + "/state-link.json"}, kDefaultUpdateKeys);
  ASSERT_EQ(OnTerminal(kDefaultUpdateRun), first.output) << Visible(first.output);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/state-link.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/kept/recorder.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/report.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/kept/report.json"));
  EXPECT_TRUE(first.report.read);

  const TerminalRun second =
      RunInTerminal(dir_, {"--state", dir_ + "/kept/recorder.json"}, {{kOffer, "n"}});
  EXPECT_EQ(OnTerminal(kBanner + Identification("2.1", "1.5", "ABCDEW12345") + kOffer),
            second.output)
      << Visible(second.output);
}

// Names as long as a name can be: the temporary files beside them have short names of their own.
TEST_F(SimRun, FilesWithTheLongestNamesAreWritten) {
  const std::string state = dir_ + "/" + std::string(250, 's') + ".json";
  const std::string report = dir_ + "/" + std::string(250, 'r') + ".json";
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.args = {"--state", state, "--report", report};
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kOffer), kWaitMs)) << Visible(session.output);
  ASSERT_TRUE(TypeKeys(&session, "n"));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  EXPECT_EQ(0, ExitCode(session)) << ReadWholeFile(options.stderrFile);
  EXPECT_EQ("", ReadWholeFile(options.stderrFile));
  EXPECT_TRUE(std::filesystem::is_regular_file(state));
  EXPECT_TRUE(ReadReport(report).read);
}

// Under a file-size limit smaller than the state the run ends with exit code 4 and says why; the
// old state stays whole and no temporary file is left.
TEST_F(SimRun, AStateThatCannotBeWrittenAtTheEndEndsWithExitCode4) {
  const std::string state = dir_ + "/state.json";
  const TerminalRun first = RunInTerminal(dir_, {"--state", state}, {{kOffer, "n"}});
  ASSERT_EQ(0, first.exitCode);
  const std::string old = ReadWholeFile(state);
  ASSERT_GT(old.size(), 200u * 1024);

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 200 * 1024;  // the report fits, the state does not
  const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  const TerminalRun limited = RunInTerminal(dir_, {"--state", state}, kDefaultUpdateKeys);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), limited.output) << Visible(limited.output);
  EXPECT_EQ(0, limited.signal) << "ended by a signal";
  EXPECT_EQ(4, limited.exitCode);
  EXPECT_EQ("vkupdate-sim: cannot write " + state + ": " + std::strerror(EFBIG) + "\n",
            limited.errors);
  EXPECT_TRUE(old == ReadWholeFile(state)) << "the old state was changed";
  EXPECT_EQ((std::vector<std::string>{"report.json", "state.json", "stderr.txt"}), NamesIn(dir_))
      << "a temporary file was left";
}

// ---- Standard output that goes away -----------------------------------------------------

struct ClosedPipeCase {
  const char* name;
  std::string readFirst;  // read from the pipe before its read end is closed; empty: at once
};

void PrintTo(const ClosedPipeCase& c, std::ostream* out) {
  *out << c.name;
}

class ClosedOutputPipe : public SimRun, public testing::WithParamInterface<ClosedPipeCase> {};

// Output to a pipe whose reader has gone (as with "| head -c N") is dropped quietly: the run
// goes on, sends every request, and ends with its usual exit code.
TEST_P(ClosedOutputPipe, RunGoesOnToItsNormalEnd) {
  const ClosedPipeCase& c = GetParam();
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.args = {"--boot-loader", "2.0", "--report", dir_ + "/report.json"};
  options.stderrFile = dir_ + "/stderr.txt";
  options.stdoutToPipe = true;
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  ASSERT_TRUE(WaitForTerminalModes(session, ProgramModes, kWaitMs));
  std::string read;
  if (!c.readFirst.empty()) {
    const std::vector<std::pair<std::string, std::string>> answers = {
        {kOffer, "Y"}, {kLoadPrompt, "L"}, {BootLoaderPrompt("2.0", "2.1"), "Y"}};
    for (const auto& [prompt, key] : answers) {
      ASSERT_TRUE(ReadPipeUntil(&session, prompt, &read, kWaitMs)) << Visible(read);
      ASSERT_TRUE(TypeKeys(&session, key));
    }
    ASSERT_TRUE(ReadPipeUntil(&session, c.readFirst, &read, kWaitMs)) << Visible(read);
    close(session.stdoutPipe);
    session.stdoutPipe = -1;
    ASSERT_TRUE(TypeKeys(&session, "x"));  // answers the last prompt, unseen
  } else {
    close(session.stdoutPipe);
    session.stdoutPipe = -1;
    ASSERT_TRUE(TypeKeys(&session, "YLYx"));  // every answer typed ahead
  }
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  StopPtySession(&session);
  EXPECT_EQ(0, EndingSignal(session));
  EXPECT_EQ(0, ExitCode(session));
  EXPECT_EQ("", ReadWholeFile(options.stderrFile));
  EXPECT_EQ("", session.output) << "written to the terminal: " << Visible(session.output);
  const Report report = ReadReport(dir_ + "/report.json");
  Exchanges expected = IdentificationExchanges();
  Append(&expected, EnterBootLoaderExchanges());
  Append(&expected, ProgrammingExchanges());
  expected.push_back(VendorIn(0x23, 0, 0));  // the restart after "Replacing Boot Loader...OK"
  Append(&expected, FirmwareReplacementExchanges(true));
  EXPECT_TRUE(SameExchanges(expected, report.exchanges));
  EXPECT_EQ("2.1", report.bootLoaderVersion);
  EXPECT_EQ("1.5", report.firmwareVersion);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedOutputPipe,
                         testing::Values(ClosedPipeCase{"BeforeTheFirstMessage", ""},
                                         ClosedPipeCase{"DuringTheBootLoaderStep",
                                                        kReplacingBootLoader}),
                         [](const testing::TestParamInfo<ClosedPipeCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

// ---- The program's own file replaced or deleted during the run ---------------------------

enum class FileChange { kDeleted, kReplaced };

struct FileChangeCase {
  const char* name;
  FileChange change;
};

void PrintTo(const FileChangeCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgramFileChanged : public SimRun, public testing::WithParamInterface<FileChangeCase> {};

// The boot-loader image is read after the load is confirmed, from the program's own file: as a
// package upgrade may replace that file while the program waits, the images come from the file
// that was started.
TEST_P(ProgramFileChanged, ImagesStillComeFromTheFileThatWasStarted) {
  const FileChangeCase& c = GetParam();
  const std::string copy = dir_ + "/vkupdate-sim";
  std::filesystem::copy_file(SimProgram(), copy);
  PtySession session;
  const PtySessionStop stop{&session};
  PtyOptions options;
  options.args = {"--report", dir_ + "/report.json"};
  options.stderrFile = dir_ + "/stderr.txt";
  ASSERT_TRUE(StartPtySession(&session, copy, options));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kOffer), kWaitMs)) << Visible(session.output);
  if (c.change == FileChange::kDeleted) {
    ASSERT_TRUE(std::filesystem::remove(copy));
  } else {
    // A new file renamed over the old one, as a package manager installs it; it has no images.
    const std::string other = dir_ + "/vkupdate-sim.new";
    std::filesystem::copy_file(ImageMakerProgram(), other);
    std::filesystem::rename(other, copy);
  }
  ASSERT_TRUE(TypeKeys(&session, "Y"));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kLoadPrompt), kWaitMs)) << Visible(session.output);
  ASSERT_TRUE(TypeKeys(&session, "L"));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(BootLoaderPrompt("1.0", "2.1")), kWaitMs))
      << Visible(session.output) << ReadWholeFile(options.stderrFile);
  ASSERT_TRUE(TypeKeys(&session, "n"));
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  StopPtySession(&session);
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345") + kOffer + kWarning +
                       kLoadPrompt + kUpgradeNeeded + BootLoaderPrompt("1.0", "2.1")),
            session.output)
      << Visible(session.output);
  EXPECT_EQ(0, ExitCode(session));
  EXPECT_EQ("", ReadWholeFile(options.stderrFile));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramFileChanged,
                         testing::Values(FileChangeCase{"Deleted", FileChange::kDeleted},
                                         FileChangeCase{"Replaced", FileChange::kReplaced}),
                         [](const testing::TestParamInfo<FileChangeCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

TEST_F(SimRun, KeysTypedAheadAreNeitherShownNorLost) {
  // All four answers at once, before the first prompt: they wait in the terminal, unechoed, and
  // the last one answers the final prompt the moment it appears.
  const TerminalRun run = RunInTerminal(dir_, {}, {{kBanner, "yLy "}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), run.output) << Visible(run.output);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("ABCDEW12345", run.report.serial);
}

// A state file that exists but is not one ends the run at once with exit code 2 and a message,
// before anything is shown or sent, and stays as it was.
struct BadStateFileCase {
  const char* name;
  const char* content;  // null: a FIFO
  const char* message;
};

void PrintTo(const BadStateFileCase& c, std::ostream* out) {
  *out << c.name;
}

class BadStateFiles : public SimRun, public testing::WithParamInterface<BadStateFileCase> {};

TEST_P(BadStateFiles, EndTheRunWithExitCode2AndStayAsTheyWere) {
  const BadStateFileCase& c = GetParam();
  const std::string state = dir_ + "/recorder.json";
  if (c.content == nullptr) {
    ASSERT_EQ(0, mkfifo(state.c_str(), 0600));
  } else {
    std::ofstream(state) << c.content;
  }
  const TerminalRun run = RunInTerminal(dir_, {"--state", state}, {});
  ASSERT_TRUE(run.ended) << "the program waited on the file";
  EXPECT_EQ(2, run.exitCode);
  EXPECT_EQ("", run.output) << Visible(run.output);
  EXPECT_NE(std::string::npos, run.errors.find(c.message)) << "standard error: " << run.errors;
  if (c.content != nullptr) {
    EXPECT_EQ(c.content, ReadWholeFile(state));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStateFiles,
                         testing::Values(BadStateFileCase{"VersionOutOfRange",
                                                          "{\"bootLoaderAnswers\": true, "
                                                          "\"bootLoaderVersion\": 70000}",
                                                          "bootLoaderVersion"},
                                         BadStateFileCase{"Fifo", nullptr, "not a regular file"}),
                         [](const testing::TestParamInfo<BadStateFileCase>& testCase) {
                           return std::string(testCase.param.name);
                         });

TEST_F(SimRun, ReportKeepsASerialNumberThatIsNotText) {
  const TerminalRun run = RunInTerminal(dir_,
                                        {"--serial",
                                         "AB\xff"
                                         "CD"},
                                        {{kOffer, "n"}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(0, run.exitCode);
  ASSERT_TRUE(run.report.read) << "the report must be written: " << run.errors;
  EXPECT_EQ(
      "AB\xEF\xBF\xBD"
      "CD",
      run.report.serial);
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), run.report.exchanges));
}

}  // namespace
