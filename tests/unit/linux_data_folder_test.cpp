// The data folder on Linux, on a real file system: a new file written whole or not at all, a line
// added whole or not at all, the folder made as its kind allows, and the program's own folder
// found from the environment.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/linux_host.h"

namespace {

// Tests the Linux data-folder calls against a real directory tree made fresh for each test under
// /tmp. Each test points the data folder somewhere under that root with UseLinuxDataFolder, then
// writes, appends, lists or reads through it. Failing calls leave their reason text in why_, which
// assertions print. Tests that need the size limit run their body in a forked child, so a lowered
// RLIMIT_FSIZE never reaches the test process. A separate parameterised suite saves and restores
// XDG_STATE_HOME and HOME around each case and checks which default folder LinuxDefaultDataFolder
// derives from them.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& content) {
  // The temporary stream truncates any existing file and is closed at the end of the statement; a
  // failed open goes unreported.
  std::ofstream(path, std::ios::binary) << content;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  // Masking with 07777 drops the file-type bits and keeps permissions plus setuid, setgid and
  // sticky bits; a path stat cannot reach gives 0, which matches no expected mode.
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class LinuxDataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/vkupdate-data.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    // Runs after the tree is removed, so the next test does not start with a folder setting that
    // points into a deleted root.
    UseLinuxDataFolder("", DataFolderMaking::kLastOnly);
  }
  DataFileResult Write(const char* name, const std::string& bytes) {
    // The reason buffer and its size go along, so a failure's text lands in why_ for the assertion
    // message.
    return LinuxWriteNewDataFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                 why_, sizeof(why_));
  }
  DataFileResult Append(const std::string& line) {
    return LinuxAppendDataLine("journal.jsonl", line.data(), line.size(), why_, sizeof(why_));
  }
  // Runs body in a child process whose file-size limit is limit bytes; its exit code.
  static int WithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
    // Forks so the lowered limit, and any failure it causes, stay in the child process.
    const pid_t child = fork();
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);  // as the programs have it: the write fails with EFBIG
      struct rlimit small = {limit, limit};
      // Soft and hard limits are both set, so the child cannot raise the limit again; a failure of
      // setrlimit goes unchecked.
      setrlimit(RLIMIT_FSIZE, &small);
      // _exit ends the child without running its copies of atexit handlers or flushing inherited
      // stdio buffers, leaving cleanup and reporting to the parent.
      _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives -1, which no caller expects, so a crash fails the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root_;
  // Starts empty; the wrappers pass it to every write or append so a failure can fill it.
  char why_[kSystemReasonSize] = "";
};

TEST_F(LinuxDataFolderTest, ANewFileIsWrittenWholeInAFolderMadeForItAndNeverReplaced) {
  const std::string folder = root_ + "/data";
  ASSERT_TRUE(UseLinuxDataFolder((folder + "//").c_str(), DataFolderMaking::kLastOnly));
  char path[256];
  LinuxDataFolderPath(path, sizeof(path));
  EXPECT_EQ(std::string(path), folder) << "the trailing slashes dropped";
  // 135168 bytes is 33 blocks of 4096, one block more than 128 KiB.
  ASSERT_EQ(Write("a.bin", std::string(135168, 'x')), DataFileResult::kOk) << why_;
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder + "/a.bin"), 0600u);
  EXPECT_EQ(ReadAll(folder + "/a.bin"), std::string(135168, 'x'));
  EXPECT_EQ(Write("a.bin", "other"), DataFileResult::kExists);
  EXPECT_EQ(ReadAll(folder + "/a.bin"), std::string(135168, 'x'));
}

// What the folder's kind allows when it is missing or not a folder of the right sort.
struct FolderCase {
  const char* name;
  DataFolderMaking making;
  std::string folder;                              // under the test's root
  std::function<void(const std::string&)> before;  // given the root
  bool written;
  std::string why;
};

class FolderMakingTest : public LinuxDataFolderTest,
                         public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderMakingTest, MakesOnlyWhatItMay) {
  const FolderCase& c = GetParam();
  if (c.before) c.before(root_);
  ASSERT_TRUE(UseLinuxDataFolder((root_ + c.folder).c_str(), c.making));
  // Success is reduced to a bool so that one field, written, covers every case.
  EXPECT_EQ(Write("a.bin", "abc") == DataFileResult::kOk, c.written) << why_;
  if (c.written) {
    EXPECT_EQ(ReadAll(root_ + c.folder + "/a.bin"), "abc");
    EXPECT_EQ(ModeOf(root_ + c.folder), 0700u);
  } else {
    EXPECT_EQ(std::string(why_), c.why);
  }
}

// For example, "/gone/data" under kLastOnly fails with ENOENT because its parent is missing, while
// kWithParents builds the whole "/home/.local/state/vkupdate" chain.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderMakingTest,
    ::testing::Values(FolderCase{"GivenFolderWhoseParentIsMissing", DataFolderMaking::kLastOnly,
                                 "/gone/data", nullptr, false, std::strerror(ENOENT)},
                      FolderCase{"ProgramsOwnWithItsParents", DataFolderMaking::kWithParents,
                                 "/home/.local/state/vkupdate", nullptr, true, ""},
                      FolderCase{"AFileInPlaceOfTheFolder", DataFolderMaking::kWithParents, "/data",
                                 [](const std::string& root) { WriteAll(root + "/data", "x"); },
                                 false, std::strerror(ENOTDIR)},
                      FolderCase{
                          "APrivateFolderOpenToOthers", DataFolderMaking::kPrivate, "/shared",
                          [](const std::string& root) { mkdir((root + "/shared").c_str(), 0777); },
                          false, "it is not a folder of this user's own, closed to others"},
                      FolderCase{"APrivateFolderThatIsALink", DataFolderMaking::kPrivate, "/link",
                                 [](const std::string& root) {
                                   // The link's target is a 0700 folder owned by the user, so
                                   // kPrivate rejects the link itself rather than its target.
                                   mkdir((root + "/real").c_str(), 0700);
                                   (void)symlink((root + "/real").c_str(),
                                                 (root + "/link").c_str());
                                 },
                                 false, "it is not a folder of this user's own, closed to others"},
                      FolderCase{"APrivateFolderOfItsOwn", DataFolderMaking::kPrivate, "/own",
                                 nullptr, true, ""}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(LinuxDataFolderTest, APrivateFolderOfAnotherUserIsNotUsed) {
  // Only root can chown the folder to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const std::string folder = root_ + "/theirs";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(UseLinuxDataFolder(folder.c_str(), DataFolderMaking::kPrivate));
  EXPECT_EQ(Write("a.bin", "abc"), DataFileResult::kFailed);
  EXPECT_FALSE(std::filesystem::exists(folder + "/a.bin"));
}

TEST_F(LinuxDataFolderTest, AFileCutOffByTheSizeLimitIsRemoved) {
  const std::string folder = root_ + "/data";
  ASSERT_TRUE(UseLinuxDataFolder(folder.c_str(), DataFolderMaking::kLastOnly));
  // A limit of 100000 cuts off the 135168-byte write. The child returns 0 only when the write
  // fails with the EFBIG reason; 1 or 2 tells which check failed.
  const int code = WithFileSizeLimit(100000, [this] {
    if (Write("a.bin", std::string(135168, 'x')) != DataFileResult::kFailed) return 1;
    return std::string(why_) == std::strerror(EFBIG) ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  // An empty folder means neither the partial file nor any other file was left behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a part of the file was left";
}

TEST_F(LinuxDataFolderTest, ALineIsAddedWholeOrNotAtAll) {
  const std::string folder = root_ + "/data";
  ASSERT_TRUE(UseLinuxDataFolder(folder.c_str(), DataFolderMaking::kLastOnly));
  ASSERT_EQ(Append("{\"a\":1}\n"), DataFileResult::kOk) << why_;
  EXPECT_EQ(ModeOf(folder + "/journal.jsonl"), 0600u);
  // A line cut off by a power loss stays a line of its own.
  WriteAll(folder + "/journal.jsonl", ReadAll(folder + "/journal.jsonl") + "{\"cut");
  ASSERT_EQ(Append("{\"b\":2}\n"), DataFileResult::kOk) << why_;
  EXPECT_EQ(ReadAll(folder + "/journal.jsonl"), "{\"a\":1}\n{\"cut\n{\"b\":2}\n");

  const std::string before = ReadAll(folder + "/journal.jsonl");
  // The new line is 109 bytes (6 for {"c":", 100 c's, 3 for "}\n), so 10 spare bytes let only part
  // of it fit.
  const rlim_t limit = before.size() + 10;
  const int code = WithFileSizeLimit(limit, [this] {
    return Append("{\"c\":\"" + std::string(100, 'c') + "\"}\n") == DataFileResult::kFailed ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  // The file must come back to its exact earlier bytes, with no partial line left.
  EXPECT_EQ(ReadAll(folder + "/journal.jsonl"), before) << "a part of the line stayed";
}

TEST_F(LinuxDataFolderTest, ListsAndReadsOnlyTheFolderOwnRegularFiles) {
  const std::string folder = root_ + "/data";
  ASSERT_TRUE(UseLinuxDataFolder(folder.c_str(), DataFolderMaking::kLastOnly));
  std::set<std::string> names;
  // A capture-free lambda converts to a plain function pointer; the set travels as the context
  // pointer.
  LinuxListDataFiles(
      [](const char* name, void* c) { static_cast<std::set<std::string>*>(c)->insert(name); },
      &names);
  // Listing runs before any write, when the folder does not yet exist.
  EXPECT_TRUE(names.empty()) << "no folder, no files";
  ASSERT_EQ(Write("a.bin", "0123456789"), DataFileResult::kOk);
  mkdir((folder + "/sub").c_str(), 0700);
  WriteAll(root_ + "/outside", "secret");
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (folder + "/link.bin").c_str()), 0);
  LinuxListDataFiles(
      [](const char* name, void* c) { static_cast<std::set<std::string>*>(c)->insert(name); },
      &names);
  EXPECT_EQ(names, std::set<std::string>{"a.bin"});

  uint8_t bytes[4];
  size_t got = 0;
  uint64_t size = 0;
  // Offset 3 with a 4-byte buffer gives bytes 3 to 6, "3456", while size reports the whole 10-byte
  // file.
  ASSERT_TRUE(LinuxReadDataFile("a.bin", 3, bytes, sizeof(bytes), &got, &size));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "3456");
  // From offset 8 only 2 of the 10 bytes remain, so a short read at the end still succeeds.
  ASSERT_TRUE(LinuxReadDataFile("a.bin", 8, bytes, sizeof(bytes), &got, &size));
  EXPECT_EQ(got, 2u);
  EXPECT_FALSE(LinuxReadDataFile("link.bin", 0, bytes, sizeof(bytes), &got, &size))
      << "a link in the folder is not followed";
}

// The program's own folder: $XDG_STATE_HOME/vkupdate when that is an absolute path, else under the
// home from HOME, else the user's entry.
struct DefaultFolderCase {
  const char* name;
  const char* stateHome;  // null: unset
  const char* home;       // null: unset
  std::string expected;   // "(entry)": under the user's entry's home
};

class DefaultFolderTest : public ::testing::TestWithParam<DefaultFolderCase> {
 protected:
  void SetUp() override {
    // Records whether each variable was set at all, so TearDown can unset it again instead of
    // leaving it set to empty.
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
  }
  void TearDown() override {
    for (const auto& [name, was, value] : saved_) {
      if (was) {
        setenv(name.c_str(), value.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  struct Saved {
    std::string name;
    bool was;
    std::string value;
  };
  std::vector<Saved> saved_;
};

void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TEST_P(DefaultFolderTest, ComesFromTheEnvironment) {
  const DefaultFolderCase& c = GetParam();
  SetOrUnset("XDG_STATE_HOME", c.stateHome);
  SetOrUnset("HOME", c.home);
  char path[4096];
  ASSERT_TRUE(LinuxDefaultDataFolder(path, sizeof(path)));
  std::string expected = c.expected;
  if (expected == "(entry)") {
    // The expected path is worked out from the user's passwd entry, because with HOME unset the
    // folder comes from there.
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    expected = std::string(user->pw_dir) + "/.local/state/vkupdate";
  }
  EXPECT_EQ(std::string(path), expected);
}

// A relative or empty XDG_STATE_HOME falls through to HOME, just as an unset one does.
INSTANTIATE_TEST_SUITE_P(
    Environment, DefaultFolderTest,
    ::testing::Values(
        DefaultFolderCase{"StateHome", "/var/x", "/home/u", "/var/x/vkupdate"},
        DefaultFolderCase{"RelativeStateHomeIsPassedOver", "rel", "/home/u",
                          "/home/u/.local/state/vkupdate"},
        DefaultFolderCase{"EmptyStateHome", "", "/home/u", "/home/u/.local/state/vkupdate"},
        DefaultFolderCase{"Home", nullptr, "/home/u", "/home/u/.local/state/vkupdate"},
        DefaultFolderCase{"NeitherTheUsersEntry", nullptr, nullptr, "(entry)"}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
