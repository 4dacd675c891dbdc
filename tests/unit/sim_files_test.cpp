// vkupdate-sim's files: the state file read strictly and written whole, the report for any serial
// bytes and written whole, the image folder that never blocks on what is not a regular file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "link/driver_link.h"
#include "platform/files.h"
#include "protocol/command_set.h"
#include "sim/sim_images.h"
#include "sim/sim_options.h"
#include "sim/sim_report.h"
#include "sim/sim_run.h"
#include "sim/sim_state.h"
#include "tests/support/fake_host.h"
#include "tests/support/sim_fixture.h"
#include "update/images.h"

namespace {

using Json = nlohmann::json;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, since the
// failed stream yields no characters.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Replaces the file's content with exactly these bytes, creating the file if needed; trunc drops
// any longer old content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

// Each test gets a fresh temporary folder and a freshly reset recorder, so no file or device state
// carries over from one test to the next.
class SimFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeHost();
    // mkdtemp fills in the six X characters in place, so the array must be writable, and the
    // filled-in array becomes the folder's name.
    char pattern[] = "/tmp/vkupdate-sim-files.XXXXXX";
    // A failed assertion in SetUp ends the test before its body runs, so dir_ is never used empty.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    recorder_ = std::make_unique<SimRecorder>();
    // Resetting puts the recorder at its defaults; the tests below rely on this giving a boot
    // loader version of 0x0100.
    ResetSimRecorder(recorder_.get());
  }
  void TearDown() override {
    // The error_code overload keeps cleanup from throwing if the folder is already partly gone.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Entries of the folder other than the named files: a left-over temporary file shows here.
  std::vector<std::string> Others(std::initializer_list<std::string> known) const {
    std::vector<std::string> others;
    // directory_iterator lists neither "." nor "..", so an empty result means only the known files
    // remain.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
  }

  // The temporary folder's path, set in SetUp and removed with all its content in TearDown.
  std::string dir_;
  // Held on the heap, since the recorder carries whole memory images and its saved state is over
  // 200 KB.
  std::unique_ptr<SimRecorder> recorder_;
};

// Files may grow to limit bytes only: a write past it fails as on a full disk.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered and the hard one kept, so the destructor can raise it back to
  // the saved value.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process on a write past the limit; while it is ignored, the
    // write fails with EFBIG instead, as on a full disk.
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  // Puts back the saved limit and signal handling, so later tests write without a limit.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

// --- The state file ------------------------------------------------------------------------------

TEST_F(SimFilesTest, StateComesBackAsItWasSaved) {
  // The fields are set away from their reset values, with the last storage byte and a high code
  // address touched, so a round trip that drops or shifts any of them shows.
  recorder_->device.bootLoaderVersion = 0x0201;
  recorder_->device.pendingBootLoaderVersion = 0x0300;
  recorder_->device.inBootLoader = true;
  recorder_->device.eraseStatus = 7;
  recorder_->device.pageErased[20] = true;
  recorder_->device.chunkWritten[3] = true;
  recorder_->device.codeMemory[0xFFFF] = 0x5A;
  recorder_->device.storage[sizeof(recorder_->device.storage) - 1] = 0xA5;
  // Flipping a byte makes the boot block differ from whatever reset put there, without depending
  // on what that was.
  recorder_->device.bootBlock[100] ^= 0xFF;
  recorder_->presence.bricked = true;
  const std::string path = dir_ + "/state.json";
  std::string error;
  ASSERT_TRUE(SaveSimState(path, *recorder_, &error)) << error;
  // The written state must stay under the size the loader accepts, or the next run could not read
  // it back.
  EXPECT_LT(ReadFile(path).size(), kMaxStateFileSize);

  auto loaded = std::make_unique<SimRecorder>();
  ResetSimRecorder(loaded.get());
  ASSERT_TRUE(LoadSimState(path, loaded.get(), &error)) << error;
  EXPECT_EQ(loaded->device.bootLoaderVersion, 0x0201);
  EXPECT_EQ(loaded->device.pendingBootLoaderVersion, 0x0300);
  EXPECT_TRUE(loaded->device.inBootLoader);
  EXPECT_EQ(loaded->device.eraseStatus, 7);
  EXPECT_TRUE(loaded->device.pageErased[20]);
  EXPECT_TRUE(loaded->device.chunkWritten[3]);
  EXPECT_EQ(0, std::memcmp(loaded->device.codeMemory, recorder_->device.codeMemory,
                           sizeof(loaded->device.codeMemory)));
  EXPECT_EQ(0, std::memcmp(loaded->device.storage, recorder_->device.storage,
                           sizeof(loaded->device.storage)));
  EXPECT_EQ(0, std::memcmp(loaded->device.bootBlock, recorder_->device.bootBlock,
                           sizeof(loaded->device.bootBlock)));
  EXPECT_TRUE(loaded->presence.bricked);
  // plugged is never set here; loading a bricked state must leave the recorder unplugged.
  EXPECT_FALSE(loaded->presence.plugged)
      << "a bricked recorder stays off the bus in the next run too";
}

// What the storage's pages took since their erase shows in what they hold: a page that a run left
// erased takes data in the next run, one that holds data refuses it until its block is erased.
TEST_F(SimFilesTest, StoragePagesAreProgrammedAsTheirContentSays) {
  // Only page 0 is made all 0xFF; pages 1 and 127 keep the content reset gave them, which the
  // checks below expect to count as programmed.
  std::memset(recorder_->device.storage, 0xFF, kStoragePageSize);  // page 0 erased
  const std::string path = dir_ + "/state.json";
  std::string error;
  ASSERT_TRUE(SaveSimState(path, *recorder_, &error)) << error;
  auto loaded = std::make_unique<SimRecorder>();
  ResetSimRecorder(loaded.get());
  ASSERT_TRUE(LoadSimState(path, loaded.get(), &error)) << error;
  // pageProgrammed is never set before saving, so its values after the load come from the loaded
  // storage content.
  EXPECT_FALSE(loaded->device.pageProgrammed[0]);
  EXPECT_TRUE(loaded->device.pageProgrammed[1]);
  EXPECT_TRUE(loaded->device.pageProgrammed[127]);
}

TEST_F(SimFilesTest, AMissingStateFileIsNoStateYet) {
  std::string error;
  // A missing file loads successfully and leaves the recorder as reset left it.
  EXPECT_TRUE(LoadSimState(dir_ + "/none.json", recorder_.get(), &error));
  EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0100);
}

TEST_F(SimFilesTest, AnEmptyStateFileIsNoStateYet) {
  // What a run that held the file and never wrote it leaves behind when it is killed.
  WriteFile(dir_ + "/empty.json", "");
  std::string error;
  EXPECT_TRUE(LoadSimState(dir_ + "/empty.json", recorder_.get(), &error)) << error;
  EXPECT_EQ(recorder_->device.bootLoaderVersion, 0x0100);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Running out of memory is said as it is, not blamed on a state file that may well be good.
TEST_F(SimFilesTest, OutOfMemoryWhileReadingTheStateSaysSo) {
  // The load runs in a forked child, so the address-space limit and the exhausted heap stay out of
  // the test process; the message comes back through a pipe.
  const std::string path = dir_ + "/state.json";
  std::string error;
  ASSERT_TRUE(SaveSimState(path, *recorder_, &error)) << error;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps only the write end of the pipe.
    close(pipeFds[0]);
    // The address space as it is now, and less than a state file more.
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // statm's first field is the total program size in pages, so multiplying by the page size
    // gives the address space in bytes.
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // Soft and hard limits are both set 512 KB above the current size, so new mappings beyond that
    // fail.
    const rlimit tight = {now + 512 * 1024, now + 512 * 1024};
    setrlimit(RLIMIT_AS, &tight);
    // What earlier tests in this process freed is still mapped and would serve the read (the state
    // is over 200 KB): take all of it, then give back 64 KB for the message that says so.
    void* taken = nullptr;
    // Each 4 KB block stores the previous block's address in its first word, chaining all of them
    // into a list that can be walked back.
    while (void* block = std::malloc(4096)) {
      *static_cast<void**>(block) = taken;
      taken = block;
    }
    // Sixteen 4 KB blocks make up the 64 KB given back; the rest stays taken, so the read of the
    // state finds no room.
    for (int i = 0; i < 16 && taken != nullptr; ++i) {
      void* next = *static_cast<void**>(taken);
      std::free(taken);
      taken = next;
    }
    std::string message;
    const bool loaded = LoadSimState(path, recorder_.get(), &message);
    // A successful load sends "loaded", which the parent's comparison then shows as a failure.
    if (loaded) message = "loaded";
    // _exit skips the test framework's exit handlers and destructors in the child; a failed write
    // exits with 2, which the parent does not check.
    if (write(pipeFds[1], message.data(), message.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent must close its own write end, or the read loop would never see end of file after
  // the child exits.
  close(pipeFds[1]);
  std::string message;
  char chunk[256];
  ssize_t got;
  while ((got = read(pipeFds[0], chunk, sizeof(chunk))) > 0)
    message.append(chunk, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  // Reaping the child keeps it from lingering; its status is not checked, and the message alone
  // decides the test.
  waitpid(child, &status, 0);
  EXPECT_EQ("state file " + path + ": out of memory while reading it", message);
}
#endif

// The run's two files told apart, whatever way the same file is named.
struct SameFileCase {
  // The case's name, used by the name generator below as the test's suffix.
  const char* name;
  const char* a;
  const char* b;
  // Whether SameFile should report the two paths as one file.
  bool same;
};

class SameFileTest : public SimFilesTest, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFileTest, TellsTheFilesApart) {
  const SameFileCase& c = GetParam();
  // Every case gets the same set of entries: two plain files, a link, a link to that link, a
  // dangling link, a hard link and a subfolder for the ".." paths.
  std::filesystem::create_directory(dir_ + "/sub");
  WriteFile(dir_ + "/one.json", "1");
  WriteFile(dir_ + "/two.json", "2");
  std::filesystem::create_symlink("one.json", dir_ + "/link.json");
  std::filesystem::create_symlink("link.json", dir_ + "/link-of-link.json");
  std::filesystem::create_symlink("none.json", dir_ + "/dangling.json");
  std::filesystem::create_hard_link(dir_ + "/one.json", dir_ + "/hard.json");
  // Both argument orders are checked, so SameFile must give the same answer either way for each
  // case.
  EXPECT_EQ(c.same, SameFile(dir_ + "/" + c.a, dir_ + "/" + c.b));
  EXPECT_EQ(c.same, SameFile(dir_ + "/" + c.b, dir_ + "/" + c.a));
}

// Missing files count as the same only when their names lead to the same place, as a dangling link
// and its missing target do, or none.json reached through sub/..; two different missing names
// differ.
INSTANTIATE_TEST_SUITE_P(
    Files, SameFileTest,
    ::testing::Values(SameFileCase{"SameName", "one.json", "one.json", true},
                      SameFileCase{"OtherFile", "one.json", "two.json", false},
                      SameFileCase{"Link", "one.json", "link.json", true},
                      SameFileCase{"LinkOfALink", "link-of-link.json", "one.json", true},
                      SameFileCase{"HardLink", "hard.json", "one.json", true},
                      SameFileCase{"ThroughDotDot", "sub/../one.json", "one.json", true},
                      SameFileCase{"DanglingLinkAndItsTarget", "dangling.json", "none.json", true},
                      SameFileCase{"NeitherThere", "none.json", "sub/../none.json", true},
                      SameFileCase{"NeitherThereOtherNames", "none.json", "other.json", false}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(SimFilesTest, AStateThroughALinkIsWrittenToTheFileItNames) {
  // The link's target does not exist yet, so the first save has to create kept.json rather than
  // replace link.json.
  std::filesystem::create_symlink("kept.json", dir_ + "/link.json");  // not there yet
  std::string error;
  ASSERT_TRUE(SaveSimState(dir_ + "/link.json", *recorder_, &error)) << error;
  // After each save the link must still be a link: the state goes to the file it names.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/kept.json"));
  recorder_->device.bootLoaderVersion = 0x0201;
  ASSERT_TRUE(SaveSimState(dir_ + "/link.json", *recorder_, &error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link.json"));
  auto loaded = std::make_unique<SimRecorder>();
  ResetSimRecorder(loaded.get());
  ASSERT_TRUE(LoadSimState(dir_ + "/kept.json", loaded.get(), &error)) << error;
  EXPECT_EQ(loaded->device.bootLoaderVersion, 0x0201);
  // The message is streamed only when the check fails, which is exactly when an entry exists, so
  // [0] never indexes an empty vector.
  EXPECT_TRUE(Others({"link.json", "kept.json"}).empty()) << Others({})[0];
}

// The mode of a file written: a new one gets what any new file gets (0666 less the umask), one
// that existed keeps its own; never the 0600 of the file written beside it first.
enum class RunFile { kState, kReport };

// One write of a run file under a given umask, with or without an existing file and a link.
struct FileModeCase {
  const char* name;
  RunFile file;
  mode_t umask;
  int existingMode;  // -1: no file yet
  bool throughLink;  // the path is a link to the file
  // The permission bits wanted afterwards, compared with st_mode & 07777.
  mode_t expected;
};

// gtest prints parameter values with this in failure messages, so a failing case shows by its
// name.
void PrintTo(const FileModeCase& c, std::ostream* os) {
  *os << c.name;
}

// Sets the process's umask for a while.
class ScopedUmask {
 public:
  // umask returns the previous mask, which is kept to be put back when the object goes.
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }

 private:
  mode_t saved_;
};

class FileModeTest : public SimFilesTest, public ::testing::WithParamInterface<FileModeCase> {};

TEST_P(FileModeTest, NewFilesFollowTheUmaskAndOldOnesKeepTheirMode) {
  const FileModeCase& c = GetParam();
  const std::string file = dir_ + "/run.json";
  // With throughLink the write goes through link.json while the mode is read from run.json itself,
  // so only the target's mode is checked.
  const std::string path = c.throughLink ? dir_ + "/link.json" : file;
  if (c.throughLink) std::filesystem::create_symlink("run.json", path);
  if (c.existingMode >= 0) {
    WriteFile(file, "old");
    ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.existingMode)), 0);
  }
  std::string error;
  {
    // The block restores the umask right after the write, also when ASSERT_TRUE returns early.
    const ScopedUmask mask(c.umask);
    const bool written = c.file == RunFile::kState ? SaveSimState(path, *recorder_, &error)
                                                   : WriteSimReport(path, *recorder_, &error);
    ASSERT_TRUE(written) << error;
  }
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << (info.st_mode & 07777);
  // The old content must be gone, proving the mode checked belongs to a file that was actually
  // written.
  EXPECT_NE(ReadFile(file), "old");
}

// New files get 0666 without the umask's bits, e.g. 0666 & ~027 = 0640; existing files keep their
// mode even under umask 077, as 0604 shows.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileModeTest,
    ::testing::Values(FileModeCase{"NewStateUmask022", RunFile::kState, 022, -1, false, 0644},
                      FileModeCase{"NewReportUmask002", RunFile::kReport, 002, -1, false, 0664},
                      FileModeCase{"NewStateThroughALink", RunFile::kState, 027, -1, true, 0640},
                      FileModeCase{"OldState0640", RunFile::kState, 022, 0640, false, 0640},
                      FileModeCase{"OldReport0604", RunFile::kReport, 077, 0604, false, 0604},
                      FileModeCase{"OldStateThroughALink0660", RunFile::kState, 022, 0660, true,
                                   0660}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(SimFilesTest, AStateWithTheLongestNameIsWrittenWithNothingLeftBeside) {
  // 250 bytes of 'n' plus ".json" make 255 bytes, the usual limit for one path component, so no
  // longer name fits in the same folder.
  const std::string name = std::string(250, 'n') + ".json";  // 255 bytes
  std::string error;
  ASSERT_TRUE(SaveSimState(dir_ + "/" + name, *recorder_, &error)) << error;
  // The report is written under the same name, so its writer has to cope with this length too.
  ASSERT_TRUE(WriteSimReport(dir_ + "/" + name, *recorder_, &error)) << error;
  // Only the file itself may remain, with no temporary file beside it.
  EXPECT_TRUE(Others({name}).empty()) << Others({})[0];
}

TEST_F(SimFilesTest, AStateFileIsHeldByOneRunAtATime) {
  const std::string path = dir_ + "/state.json";
  SimStateHold first;
  std::string error;
  ASSERT_TRUE(HoldSimState(path, &first, &error)) << error;
  // The hold reports that it made the file, which it needs in order to have something to lock.
  EXPECT_TRUE(first.file.created);
  EXPECT_TRUE(std::filesystem::exists(path)) << "nothing there to lock";

  SimStateHold second;
  // A second hold on the same path fails while the first is kept, with a message naming the
  // conflict.
  EXPECT_FALSE(HoldSimState(path, &second, &error));
  EXPECT_NE(error.find("in use by another run"), std::string::npos) << error;

  // Never written: the empty file that was made for the hold goes again.
  ReleaseSimState(path, &first);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Once released, the path can be held again.
  ASSERT_TRUE(HoldSimState(path, &second, &error)) << error;
  ASSERT_TRUE(SaveSimState(path, *recorder_, &error)) << error;
  // The caller sets written after a successful save; with it set, the release keeps the file.
  second.written = true;
  ReleaseSimState(path, &second);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(Others({"state.json"}).empty()) << Others({})[0];
}

TEST_F(SimFilesTest, AStateWhoseFolderCannotTakeAFileIsRefusedAtOnce) {
  WriteFile(dir_ + "/plain", "x");
  SimStateHold hold;
  std::string error;
  // A path whose folder is missing fails, with a message naming that folder.
  EXPECT_FALSE(HoldSimState(dir_ + "/no-such-folder/state.json", &hold, &error));
  EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
  // A path running through a regular file fails too.
  EXPECT_FALSE(HoldSimState(dir_ + "/plain/state.json", &hold, &error));
  // Neither failure leaves anything behind in the folder.
  EXPECT_TRUE(Others({"plain"}).empty()) << Others({})[0];
}

struct BadStateCase {
  const char* name;
  const char* key;     // the field to replace; null: the whole file is text
  const char* text;    // its new JSON text, or the whole file
  const char* reason;  // in the message
};

class BadStateTest : public SimFilesTest, public ::testing::WithParamInterface<BadStateCase> {};

TEST_P(BadStateTest, IsRefusedWithAMessageAndLeftAsItIs) {
  const BadStateCase& c = GetParam();
  const std::string path = dir_ + "/state.json";
  std::string error;
  ASSERT_TRUE(SaveSimState(path, *recorder_, &error)) << error;
  std::string content = c.text;
  // With a key, the saved state is parsed and only that field replaced or, for empty text,
  // removed, so each other field stays valid and the failure belongs to that key alone.
  if (c.key != nullptr) {
    Json state = Json::parse(ReadFile(path));
    if (std::string(c.text).empty()) {
      state.erase(c.key);
    } else {
      state[c.key] = Json::parse(c.text);
    }
    content = state.dump();
  }
  WriteFile(path, content);

  auto loaded = std::make_unique<SimRecorder>();
  ResetSimRecorder(loaded.get());
  EXPECT_FALSE(LoadSimState(path, loaded.get(), &error));
  // The message must name both the reason and the file's path.
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // A refused load must leave the file byte for byte as it was written.
  EXPECT_EQ(ReadFile(path), content);
}

// Each case breaks one rule: 70000, -1 and 1e300 fall outside 16 bits, 1.5 is not whole, "258" is
// a string, 256 exceeds 8 bits; then booleans as a number or text, a number inside a flag array, a
// short array, non-hex memory, a missing field and a non-object or broken file.
INSTANTIATE_TEST_SUITE_P(
    Values, BadStateTest,
    ::testing::Values(
        BadStateCase{"VersionAbove16Bits", "bootLoaderVersion", "70000", "bootLoaderVersion"},
        BadStateCase{"VersionNegative", "pendingBootLoaderVersion", "-1",
                     "pendingBootLoaderVersion"},
        BadStateCase{"VersionHuge", "bootLoaderVersion", "1e300", "bootLoaderVersion"},
        BadStateCase{"VersionWithFraction", "bootLoaderVersion", "1.5", "bootLoaderVersion"},
        BadStateCase{"VersionAsText", "bootLoaderVersion", "\"258\"", "bootLoaderVersion"},
        BadStateCase{"StatusAbove8Bits", "eraseStatus", "256", "eraseStatus"},
        BadStateCase{"BooleanAsNumber", "firmwareValid", "1", "firmwareValid"},
        BadStateCase{"BrickedAsText", "bricked", "\"no\"", "bricked"},
        BadStateCase{"ProgressWithANumber", "pageErased",
                     "[1,false,false,false,false,false,false,false,false,false,false,false,false,"
                     "false,false,false,false,false,false,false,false]",
                     "pageErased"},
        BadStateCase{"ProgressTooShort", "chunkWritten", "[false]", "chunkWritten"},
        BadStateCase{"MemoryNotHex", "codeMemory", "\"xyz\"", "codeMemory"},
        BadStateCase{"BootBlockMissing", "bootBlock", "", "bootBlock"},
        BadStateCase{"NotAnObject", nullptr, "[1, 2, 3]", "not a JSON object"},
        BadStateCase{"NotJson", nullptr, "{\"bootLoaderAnswers\": tru", "parse"}),
    [](const auto& testCase) { return testCase.param.name; });

struct OddFileCase {
  const char* name;
  enum Kind { kFifo, kFolder, kUnderAFile, kHuge } kind;
  const char* reason;
};

class OddStateFileTest : public SimFilesTest, public ::testing::WithParamInterface<OddFileCase> {};

TEST_P(OddStateFileTest, IsAnErrorAtOnceNotAMissingState) {
  const OddFileCase& c = GetParam();
  std::string path = dir_ + "/state.json";
  // Each kind makes a path that exists in some form but cannot be read as a state file, unlike a
  // missing one.
  switch (c.kind) {
    case OddFileCase::kFifo:
      // Opening a FIFO for reading blocks until a writer comes, which the timing check below would
      // catch.
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case OddFileCase::kFolder:
      std::filesystem::create_directory(path);
      break;
    case OddFileCase::kUnderAFile:
      WriteFile(dir_ + "/plain", "x");
      // A path under a regular file fails with ENOTDIR, whose message text is "Not a directory".
      path = dir_ + "/plain/state.json";
      break;
    case OddFileCase::kHuge:
      // 20 MB of '[' would nest arrays deeply if parsed; the expected message requires the size
      // check to refuse it.
      WriteFile(path, std::string(20 * 1024 * 1024, '['));
      break;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_FALSE(LoadSimState(path, recorder_.get(), &error));
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  // Each case must finish within two seconds, so waiting on the FIFO fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddStateFileTest,
    ::testing::Values(OddFileCase{"Fifo", OddFileCase::kFifo, "not a regular file"},
                      OddFileCase{"Folder", OddFileCase::kFolder, "not a regular file"},
                      OddFileCase{"PathThroughAFile", OddFileCase::kUnderAFile, "Not a directory"},
                      OddFileCase{"TwentyMegabytesOfBrackets", OddFileCase::kHuge, "larger than"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(SimFilesTest, AStateThatCannotBeWrittenWholeLeavesTheOldOne) {
  const std::string path = dir_ + "/state.json";
  std::string error;
  ASSERT_TRUE(SaveSimState(path, *recorder_, &error)) << error;
  const std::string before = ReadFile(path);
  recorder_->device.bootLoaderVersion = 0x0201;
  {
    // The state is over 200 KB, so a 64 KB file size limit makes its write fail partway.
    const FileSizeLimit limit(64 * 1024);  // far less than a state
    EXPECT_FALSE(SaveSimState(path, *recorder_, &error));
  }
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // The old state must be intact and no temporary file left, so a failed save never leaves a
  // half-written state.
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_TRUE(Others({"state.json"}).empty()) << "temporary file left: " << Others({})[0];
}

// --- The report ----------------------------------------------------------------------------------

TEST_F(SimFilesTest, ReportCarriesAnySerialBytes) {
  struct Serial {
    const char* name;
    std::string bytes;  // 21 bytes at the serial's address
    std::string text;   // "serial" as read back from the JSON
  };
  // NotUtf8 has its 0xFF replaced by U+FFFD (bytes EF BF BD) and its text ending at the first NUL;
  // Plain keeps its printable bytes unchanged.
  const Serial serials[] = {
      {"NotUtf8", std::string("AB\377CD") + std::string(16, '\0'),
       "AB\xEF\xBF\xBD"
       "CD"},
      {"ErasedFlash", std::string(21, '\377'), ""},
      {"Plain", std::string("ABCDEW12345") + std::string(10, '\0'), "ABCDEW12345"}};
  for (const Serial& s : serials) {
    SCOPED_TRACE(s.name);
    // The 21 serial bytes go at code memory offset 0x2A07, where the report reads the serial from.
    std::memcpy(recorder_->device.codeMemory + 0x2A07, s.bytes.data(), 21);
    const std::string report = SimReportJson(*recorder_);
    ASSERT_FALSE(report.empty());
    const Json json = Json::parse(report);
    std::string hex;
    // serialHex holds all 21 bytes, NULs included, two lowercase digits each: 0xFF becomes "ff", 0
    // becomes "00".
    for (const char byte : s.bytes) {
      const auto b = static_cast<unsigned char>(byte);
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    EXPECT_EQ(json["recorder"]["serialHex"], hex);
    // An empty expected text skips the exact comparison, so the erased case is checked only as
    // being a string.
    if (!s.text.empty()) {
      EXPECT_EQ(json["recorder"]["serial"], s.text);
    }
    // Erased flash: 21 replacement characters, whatever their encoding.
    EXPECT_TRUE(json["recorder"]["serial"].is_string());
  }
}

TEST_F(SimFilesTest, ReportNamesWhyAnExchangeFailedAndCountsPresenceTests) {
  SimRun run;
  // Wires the simulated run to this recorder, so the requests and presence tests below reach it
  // and are logged.
  WireSimRun(&run, {.recorder = recorder_.get()});
  uint8_t reply[2];
  // Value 0 is accepted and value 1 refused; the refused exchange must carry the reason "wrong
  // value".
  EXPECT_TRUE(Succeeded(SendVendorRequest(1, kGetFirmwareVersion, 0, 0, 2, reply)));
  EXPECT_FALSE(Succeeded(SendVendorRequest(1, kGetFirmwareVersion, 1, 0, 2, reply)));
  // Two presence tests, which the report must count as presenceTests 2.
  EXPECT_TRUE(IsRecorderPresent());
  EXPECT_TRUE(IsRecorderPresent());
  // Set after the exchanges, so the report must read the recorder's current bricked flag.
  recorder_->presence.bricked = true;
  // ordered_json keeps keys in document order, so the key order the report writes can be compared.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(SimReportJson(*recorder_));
  ASSERT_EQ(json["exchanges"].size(), 2u);
  // A successful exchange carries no reason key at all.
  EXPECT_FALSE(json["exchanges"][0].contains("reason"));
  // The fields as before, in their order, the reason behind them.
  std::vector<std::string> keys;
  for (const auto& item : json["exchanges"][1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "direction", "request", "value", "index",
                                            "length", "ok", "reason"}));
  EXPECT_EQ(json["exchanges"][1]["reason"], "wrong value");
  EXPECT_EQ(json["presenceTests"], 2);
  keys.clear();
  for (const auto& item : json["recorder"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bootLoaderVersion", "firmwareVersion", "serial",
                                            "serialHex", "bricked"}));
  EXPECT_EQ(json["recorder"]["bricked"], true);
}

TEST_F(SimFilesTest, AReportThatCannotBeWrittenWholeIsAnErrorAndLeavesTheOldOne) {
  const std::string path = dir_ + "/report.json";
  WriteFile(path, "old");
  // 2000 default exchanges make the report far larger than the 4096-byte limit below.
  for (int i = 0; i < 2000; ++i) recorder_->log.exchanges.push_back(SimExchange{});
  std::string error;
  {
    const FileSizeLimit limit(4096);
    EXPECT_FALSE(WriteSimReport(path, *recorder_, &error));
  }
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path), "old");
  // The failed write leaves no temporary file beside the report.
  EXPECT_TRUE(Others({"report.json"}).empty());

  // Without the limit the write succeeds, and the file holds exactly what SimReportJson returns.
  ASSERT_TRUE(WriteSimReport(path, *recorder_, &error)) << error;
  EXPECT_EQ(ReadFile(path), SimReportJson(*recorder_));

  // A path whose folders are missing fails.
  EXPECT_FALSE(WriteSimReport(dir_ + "/no/such/folder/report.json", *recorder_, &error));
  const std::string fifo = dir_ + "/fifo";
  // A FIFO at the path is refused rather than replaced by a regular file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(WriteSimReport(fifo, *recorder_, &error)) << "a FIFO is not replaced";
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// --- The image folder ----------------------------------------------------------------------------

struct ImageFileCase {
  const char* name;
  // Zero or more gives a file of that many 'i' bytes.
  long size;  // -1: missing; -2: a FIFO
  ResourceResult result;
  const char* message;  // on standard error, or null
};

class ImageFileTest : public SimFilesTest, public ::testing::WithParamInterface<ImageFileCase> {};

TEST_P(ImageFileTest, OnlyARegularFileOfTheImagesSizeIsRead) {
  const ImageFileCase& c = GetParam();
  const std::string path = dir_ + "/FWC";
  if (c.size == -2) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (c.size >= 0) {
    WriteFile(path, std::string(static_cast<size_t>(c.size), 'i'));
  }
  // The folder is taken from dir_ and lent for the test; ReadImageFromDir gets an empty folder
  // argument, so FWC can come only from the lent folder.
  const SimImagesFolder folder = TakeSimImagesFolder(dir_);
  const SimImagesFolderLoan folderLent(&folder);
  static uint8_t image[kImageSize];
  // The static buffer keeps its content between cases, so it is cleared before each read.
  std::memset(image, 0, sizeof(image));
  EXPECT_EQ(ReadImageFromDir("", "FWC", image, kImageSize), c.result);
  // Only a full read fills the buffer; short, missing and unreadable files leave image[0] at 0.
  EXPECT_EQ(image[0], c.result == ResourceResult::kOk ? 'i' : 0);
  if (c.message == nullptr) {
    EXPECT_EQ(TheFakeHost().errors, "");
  } else {
    EXPECT_NE(TheFakeHost().errors.find(c.message), std::string::npos) << TheFakeHost().errors;
  }
}

// With 16384-byte images: an exact file is read, one byte less is kShort without a message, one
// byte more is refused with a message, a missing file is silent and a FIFO is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageFileTest,
    ::testing::Values(ImageFileCase{"Exact", 16384, ResourceResult::kOk, nullptr},
                      ImageFileCase{"Short", 16383, ResourceResult::kShort, nullptr},
                      ImageFileCase{"Missing", -1, ResourceResult::kMissing, nullptr},
                      ImageFileCase{"Longer", 16385, ResourceResult::kUnreadable,
                                    "longer than 16384 bytes"},
                      ImageFileCase{"Fifo", -2, ResourceResult::kUnreadable, "not a regular file"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(SimFilesTest, TheModelTakesItsBootLoaderFromTheImageFolder) {
  // The sample images are written to the folder under their own names.
  for (const char* name : {"FWC", "BRC", "BRC20"}) {
    const std::vector<uint8_t> image = ReadSampleImage(name);
    WriteFile(dir_ + "/" + name, std::string(image.begin(), image.end()));
  }
  SimOptions options;
  options.imagesDir = dir_;
  std::string error;
  // Clears images from any earlier configuration, so what follows comes only from this folder.
  ClearSimProgramImages();
  ASSERT_TRUE(ConfigureSimRecorder(options, recorder_.get(), &error)) << error;
  ASSERT_NE(SimExpectedStorageBootLoader(), nullptr);
  // The model's own derivation agrees with the updater's.
  FakeHost& host = TheFakeHost();
  // The fake host gets the same images, so the updater's loaders read what the model read.
  for (const char* name : {"FWC", "BRC"}) host.resources[name] = ReadSampleImage(name);
  UpdateImages images;
  ASSERT_TRUE(LoadFirmwareImage(host.programPath.c_str(), &images));
  // 0x0100 matches the recorder's boot loader version after reset.
  ASSERT_TRUE(LoadBootLoaderImage(host.programPath.c_str(), 0x0100, &images));
  // The first 0x3C00 bytes of both derivations must match.
  EXPECT_EQ(0, std::memcmp(SimExpectedStorageBootLoader(), images.bootLoaderImage.bytes, 0x3C00));
  EXPECT_EQ(host.errors, "") << "the model reads the images without a word";

  // A FIFO in the folder is not waited on: the model simply knows no image.
  std::filesystem::remove(dir_ + "/BRC");
  // BRC becomes a FIFO in place of the regular file removed just above.
  ASSERT_EQ(mkfifo((dir_ + "/BRC").c_str(), 0600), 0);
  // Configuration still succeeds, but the model then has no expected boot loader.
  ASSERT_TRUE(ConfigureSimRecorder(options, recorder_.get(), &error)) << error;
  EXPECT_EQ(SimExpectedStorageBootLoader(), nullptr);
}

}  // namespace
