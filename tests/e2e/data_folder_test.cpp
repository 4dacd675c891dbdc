// vkupdate-sim's data folder (--data-dir) on a real file system: the copy of storage block 0
// kept before its erase, page 0 written back from it by a later run, a copy that cannot be kept
// ending the step before anything changes, and the record of every update.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/terminal_run.h"

namespace {

using Json = nlohmann::json;

constexpr size_t kBlockBytes = 135168;
constexpr size_t kPageBytes = 2112;

class DataFolder : public TempDirTest {
 protected:
  std::string Data() const { return DataDirOf(dir_); }
  std::string State() const { return dir_ + "/state.json"; }
  // The names in the data folder that are copies of block 0.
  std::vector<std::string> Copies() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(Data(), ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("block0-", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<Json> Records() const {
    std::vector<Json> lines;
    std::ifstream in(Data() + "/journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  // Storage block 0 as the state file holds it.
  std::string BlockZeroOfTheState() const {
    const Json state = Json::parse(ReadWholeFile(State()));
    const std::string hex = state["storage"];
    std::string bytes;
    for (size_t i = 0; i + 1 < 2 * kBlockBytes + 1 && i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  // A state file of the recorder as it starts, from a run that declines.
  void MakeState() {
    const TerminalRun first = RunInTerminal(dir_, {"--state", State()}, {{kOffer, "n"}});
    ASSERT_EQ(first.exitCode, 0);
  }
};

const std::vector<Cue> kBootLoaderFailsKeys = {
    {kOffer, "Y"}, {kLoadPrompt, "L"}, {BootLoaderPrompt("1.0", "2.1"), "Y"}, {kPressAnyKey, "x"}};
const std::string kBootLoaderFailsRun = kBanner + Identification("1.0", "1.3", "ABCDE12345") +
                                        kOffer + kWarning + kLoadPrompt + kUpgradeNeeded +
                                        BootLoaderPrompt("1.0", "2.1") + kReplacingBootLoader +
                                        kStepFailed + kPressAnyKey;

TEST_F(DataFolder, AWholeUpdateKeepsTheBlockAsReadAndRecordsTheRun) {
  ASSERT_NO_FATAL_FAILURE(MakeState());
  const std::string before = BlockZeroOfTheState();
  const TerminalRun run = RunInTerminal(dir_, {"--state", State()}, kDefaultUpdateKeys);
  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), run.output) << Visible(run.output);
  EXPECT_EQ(run.errors, "");
  const std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadWholeFile(Data() + "/" + copies[0]), before);
  struct stat info;
  ASSERT_EQ(stat(Data().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["program"], "vkupdate-sim");
  EXPECT_EQ(records[0]["copy"], copies[0]);
  EXPECT_EQ(records[0]["bootLoaderAfter"], "2.1");
  EXPECT_EQ(records[0]["firmwareAfter"], "1.5");
  EXPECT_EQ(BlockZeroOfTheState().substr(0, kPageBytes), before.substr(0, kPageBytes));
}

TEST_F(DataFolder, APageZeroWriteRefusedOnceIsSentAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeState());
  const std::string before = BlockZeroOfTheState();
  const TerminalRun run =
      RunInTerminal(dir_, {"--state", State(), "--fail", "0xE1:1"}, kDefaultUpdateKeys);
  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), run.output) << Visible(run.output);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(BlockZeroOfTheState().substr(0, kPageBytes), before.substr(0, kPageBytes));
  int pageZeroSetUps = 0;
  for (const Exchange& e : run.report.exchanges) pageZeroSetUps += e.what.rfind("out 0xE1", 0) == 0;
  EXPECT_EQ(pageZeroSetUps, 65) << "page 0 sent twice, the 63 others once";
}

// Every page write refused: the step fails with page 0 erased, and says where its copy is; the
// next run writes page 0 back from that copy.
TEST_F(DataFolder, APageZeroLostByAFailedStepComesBackWithTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(MakeState());
  const std::string before = BlockZeroOfTheState();
  const TerminalRun failed =
      RunInTerminal(dir_, {"--state", State(), "--fail", "0xE1"}, kBootLoaderFailsKeys);
  EXPECT_EQ(OnTerminal(kBootLoaderFailsRun), failed.output) << Visible(failed.output);
  const std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(failed.errors,
            "vkupdate-sim: StorageWritePages (storage page 0) failed: refused by "
            "the recorder. " +
                kRunAgain +
                PageZeroNotWrittenLine("vkupdate-sim", Data() + "/" + copies[0], false));
  EXPECT_EQ(BlockZeroOfTheState().substr(0, kPageBytes), std::string(kPageBytes, '\xFF'));

  const TerminalRun rerun = RunInTerminal(dir_, {"--state", State()}, kDefaultUpdateKeys);
  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), rerun.output) << Visible(rerun.output);
  EXPECT_EQ(rerun.errors, PageZeroRestoredLine("vkupdate-sim", Data() + "/" + copies[0]));
  EXPECT_EQ(BlockZeroOfTheState().substr(0, kPageBytes), before.substr(0, kPageBytes));
  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["pageZero"], "not written back");
  EXPECT_EQ(records[1]["pageZero"], "written back from an earlier copy");
  EXPECT_EQ(records[1]["restoredFrom"], copies[0]);
}

// A copy that cannot be kept whole ends the step before the erase: the recorder as it was, and
// a reason that names the folder and the system's reason.
struct UnkeptCase {
  const char* name;
  std::string folder;                              // under the test's folder
  std::function<void(const std::string&)> before;  // given the test's folder
  rlim_t fileSizeLimit;                            // 0: none
  std::string why;
  bool recorded;  // the record's line still fits
};

class UnkeptCopy : public DataFolder, public ::testing::WithParamInterface<UnkeptCase> {};

TEST_P(UnkeptCopy, EndsTheStepBeforeAnythingChanges) {
  const UnkeptCase& c = GetParam();
  if (c.before) c.before(dir_);
  const std::string folder = dir_ + c.folder;
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  if (c.fileSizeLimit != 0) {
    struct rlimit small = saved;
    small.rlim_cur = c.fileSizeLimit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  }
  const TerminalRun run = RunInTerminal(dir_, {"--data-dir", folder}, kBootLoaderFailsKeys);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_EQ(OnTerminal(kBootLoaderFailsRun), run.output) << Visible(run.output);
  std::string errors = "vkupdate-sim: a copy of storage block 0 could not be written to " + folder +
                       ": " + c.why +
                       ". Nothing on the recorder has changed; make room there, or let the "
                       "program write there, and run the updater again.\n";
  if (!c.recorded) {
    errors += "vkupdate-sim: the record of this update could not be added to " + folder +
              "/journal.jsonl: " + c.why + ".\n";
  }
  EXPECT_EQ(run.errors, errors);
  Exchanges expected = IdentificationExchanges();
  const Exchanges storage = StorageMethodExchanges(false);
  expected.insert(expected.end(), storage.begin(), storage.begin() + 10);  // the block's read
  EXPECT_TRUE(SameExchanges(expected, run.report.exchanges));
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    EXPECT_EQ(entry.path().filename(), "journal.jsonl") << "a part of the copy was left";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnkeptCopy,
    ::testing::Values(
        UnkeptCase{"ParentMissing", "/gone/data", nullptr, 0, std::strerror(ENOENT), false},
        UnkeptCase{"AFileInItsPlace", "/data",
                   [](const std::string& dir) { std::ofstream(dir + "/data") << "x"; }, 0,
                   std::strerror(ENOTDIR), false},
        // The file-size limit lets the record's line in, not the copy.
        UnkeptCase{"FileSizeLimit", "/data", nullptr, 100000, std::strerror(EFBIG), true}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(DataFolder, AHostileSerialNumberNamesNoPath) {
  const TerminalRun run = RunInTerminal(dir_, {"--serial", "../../x\"y"},
                                        {{kOffer, "Y"},
                                         {kLoadPrompt, "L"},
                                         {BootLoaderPrompt("1.0", "2.1"), "Y"},
                                         {kPressAnyKey, "x"}});
  EXPECT_EQ(run.exitCode, 0);
  const std::vector<std::string> copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].substr(0, 21), "block0-______x_y-2026") << copies[0];
  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["serial"], "../../x\"y");
  EXPECT_EQ(records[0]["copy"], copies[0]);
}

// Without --data-dir, the copies and the record go to a folder of the program's own beside the
// state file.
TEST_F(DataFolder, WithoutAFolderGivenTheyGoBesideTheStateFile) {
  PtyOptions options;
  options.args = {"--state", State()};
  options.stderrFile = dir_ + "/stderr.txt";
  PtySession session;
  PtySessionStop stop{&session};
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  for (const Cue& cue : kDefaultUpdateKeys) {
    ASSERT_TRUE(WaitForText(&session, OnTerminal(cue.waitFor), kWaitMs)) << Visible(session.output);
    ASSERT_TRUE(TypeKeys(&session, cue.keys));
  }
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  EXPECT_EQ(ExitCode(session), 0);
  const std::string own = dir_ + "/vkupdate-sim-data";
  size_t copies = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(own, ignored))
    copies += entry.path().filename().string().rfind("block0-ABCDE12345-", 0) == 0;
  EXPECT_EQ(copies, 1u);
  EXPECT_TRUE(std::filesystem::exists(own + "/journal.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(Data())) << "the harness's folder was not asked for";
}

// An ending signal held through the boot loader's step ends the program after its outcome; the
// run's line is added before it ends, with what was done.
TEST_F(DataFolder, ARunEndedByAHeldSignalIsRecorded) {
  PtyOptions options;
  options.args = {"--data-dir", Data(), "--exchange-ms", "20"};
  options.stderrFile = dir_ + "/stderr.txt";
  PtySession session;
  PtySessionStop stop{&session};
  ASSERT_TRUE(StartPtySession(&session, SimProgram(), options));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kOffer), kWaitMs));
  ASSERT_TRUE(TypeKeys(&session, "Y"));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(kLoadPrompt), kWaitMs));
  ASSERT_TRUE(TypeKeys(&session, "L"));
  ASSERT_TRUE(WaitForText(&session, OnTerminal(BootLoaderPrompt("1.0", "2.1")), kWaitMs));
  ASSERT_TRUE(TypeKeys(&session, "Y"));
  ASSERT_TRUE(WaitForText(&session, kReplacingBootLoader, kWaitMs));
  // The block's read takes ten exchanges of 20 ms; the step's writes more than a hundred.
  ASSERT_TRUE(StillRunningAfter(&session, 600));
  kill(session.pid, SIGTERM);
  ASSERT_TRUE(WaitForExit(&session, kWaitMs));
  EXPECT_EQ(EndingSignal(session), SIGTERM);
  EXPECT_NE(session.output.find(kReplacingBootLoader + OnTerminal(kStepOk)), std::string::npos)
      << Visible(session.output);
  EXPECT_NE(ReadWholeFile(dir_ + "/stderr.txt").find("the recorder is being written"),
            std::string::npos)
      << "the signal came before the write";
  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["steps"],
            Json::parse(R"([{"step":"boot loader","method":"storage","outcome":"OK"}])"));
  EXPECT_EQ(records[0]["firmwareAfter"], nullptr);
}

}  // namespace
