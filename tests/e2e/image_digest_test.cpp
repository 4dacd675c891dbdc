// The update images checked against their recorded digests, on the built program: a copy of
// vkupdate-sim with one byte flipped in one of its image sections or in the record of their
// digests stops after the identification with exit code 3, the image named on standard error and
// nothing but the identification sent; the same copy left intact still updates. vkupdate-sim's
// --images folder is checked against its SHA256SUMS when it has one.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/terminal_run.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// Runs a program with arguments, standard output into outFile when given; its exit status.
int RunCommand(const std::vector<std::string>& command, const std::string& outFile = "",
               const std::string& folder = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    if (!outFile.empty()) {
      if (freopen(outFile.c_str(), "wb", stdout) == nullptr) _exit(126);
    }
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bytes of a section of an ELF file, and the section written back.
std::string DumpSection(const std::string& program, const std::string& section,
                        const std::string& file) {
  EXPECT_EQ(0,
            RunCommand({VK_OBJCOPY, "--dump-section", section + "=" + file, program, "/dev/null"}));
  return ReadWholeFile(file);
}
void UpdateSection(const std::string& program, const std::string& section,
                   const std::string& file) {
  EXPECT_EQ(0, RunCommand({VK_OBJCOPY, "--update-section", section + "=" + file, program}));
}

struct FlipCase {
  const char* name;
  const char* section;  // after ".vkimage."
  size_t offset;
  uint8_t flip;
  std::vector<std::string> args;
  const char* bootLoaderShown;
  const char* named;  // the image that standard error names
};

void PrintTo(const FlipCase& c, std::ostream* out) {
  *out << c.name;
}

class DamagedProgram : public TempDirTest, public testing::WithParamInterface<FlipCase> {
 protected:
  // A copy of vkupdate-sim whose section went through objcopy, with one byte flipped (or none).
  std::string CopyWith(const FlipCase& c, bool flip) {
    const std::string copy = dir_ + "/vkupdate-sim";
    std::filesystem::copy_file(SimProgram(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string section = std::string(".vkimage.") + c.section;
    const std::string file = dir_ + "/section";
    std::string bytes = DumpSection(copy, section, file);
    EXPECT_LT(c.offset, bytes.size());
    if (flip) bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ c.flip);
    WriteFile(file, bytes);
    UpdateSection(copy, section, file);
    return copy;
  }
};

TEST_P(DamagedProgram, StopsBeforeTheFirstPromptWithExitCode3) {
  const FlipCase& c = GetParam();
  const std::string copy = CopyWith(c, true);
  const TerminalRun run = RunProgramInTerminal(copy, dir_, c.args, {});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(OnTerminal(kBanner + Identification(c.bootLoaderShown, "1.3", "ABCDE12345")),
            run.output)
      << Visible(run.output);
  EXPECT_EQ(3, run.exitCode);
  EXPECT_EQ(0u, run.errors.find(std::string("Error: the update image \"") + c.named + "\""))
      << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("Get the updater again.\n")) << run.errors;
  ASSERT_TRUE(run.report.read);
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), run.report.exchanges));
}

// The same copy, the section written back as it was, updates as the program itself does.
TEST_P(DamagedProgram, TheSameCopyLeftIntactStillUpdates) {
  const FlipCase& c = GetParam();
  const std::string copy = CopyWith(c, false);
  const TerminalRun run = RunProgramInTerminal(copy, dir_, {}, kDefaultUpdateKeys);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), run.output) << Visible(run.output);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("", run.errors);
  EXPECT_EQ("2.1", run.report.bootLoaderVersion);
  EXPECT_EQ("1.5", run.report.firmwareVersion);
}

// The record's lines: "<64 hex digits>  FWC\n" (70 bytes), the same for BRC, then BRC20.
INSTANTIATE_TEST_SUITE_P(
    Flips, DamagedProgram,
    testing::Values(
        FlipCase{"FirmwareInTheCodeMemorySpan",
                 "FWC",
                 0x0100,
                 0x01,
                 {"--boot-loader", "2.1"},
                 "2.1",
                 "FWC"},
        FlipCase{"FirmwareBlockCopiedIntoTheBootLoader", "FWC", 0x3000, 0x01, {}, "1.0", "FWC"},
        FlipCase{"OldBootLoader", "BRC", 0x0200, 0x01, {}, "1.0", "BRC"},
        FlipCase{"OldBootLoaderPastTheStorageImage", "BRC", 0x3F00, 0x80, {}, "1.0", "BRC"},
        FlipCase{"NewBootLoaderInTheCodeMemorySpan",
                 "BRC20",
                 0x0200,
                 0x01,
                 {"--boot-loader", "2.0"},
                 "2.0",
                 "BRC20"},
        FlipCase{"NewBootLoaderPastTheCodeMemorySpan",
                 "BRC20",
                 0x2A00,
                 0x01,
                 {"--boot-loader", "2.0"},
                 "2.0",
                 "BRC20"},
        FlipCase{"RecordDigitOfTheFirmware", "SHA256SUMS", 3, 0x01, {}, "1.0", "FWC"},
        FlipCase{"RecordNameOfTheOldBootLoader", "SHA256SUMS", 70 + 66, 0x01, {}, "1.0", "BRC"},
        FlipCase{"RecordDigitOfTheNewBootLoaderNoLongerADigit",
                 "SHA256SUMS",
                 140 + 10,
                 0x40,
                 {"--boot-loader", "2.1"},
                 "2.1",
                 "BRC20"}),
    [](const testing::TestParamInfo<FlipCase>& testCase) {
      return std::string(testCase.param.name);
    });

// The record that the build put into the program is sha256sum's own verdict on the images that it
// was built from.
TEST(BuiltRecord, IsSha256sumOfTheImagesItWasBuiltFrom) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string record = DumpSection(SimProgram(), ".vkimage.SHA256SUMS", dir + "/record");
  ASSERT_EQ(0, RunCommand({"sha256sum", "FWC", "BRC", "BRC20"}, dir + "/sums", VK_IMAGE_DIR));
  EXPECT_EQ(ReadWholeFile(dir + "/sums"), record);
  RemoveTempDir(dir);
}

// ---- vkupdate-sim --images with a SHA256SUMS ---------------------------------------------

class ImagesFolderDigests : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    folder_ = dir_ + "/images";
    std::filesystem::create_directory(folder_);
    ASSERT_EQ(0, RunCommand({ImageMakerProgram(), folder_, "0x0105", "0x0201"}));
    ASSERT_EQ(0,
              RunCommand({"sha256sum", "FWC", "BRC", "BRC20"}, folder_ + "/SHA256SUMS", folder_));
  }
  void Flip(const char* image, size_t offset) {
    std::string bytes = ReadWholeFile(folder_ + "/" + image);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    WriteFile(folder_ + "/" + image, bytes);
  }
  std::string folder_;
};

TEST_F(ImagesFolderDigests, AFolderThatMatchesItsRecordUpdates) {
  const TerminalRun run = RunInTerminal(dir_, {"--images", folder_}, kDefaultUpdateKeys);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), run.output) << Visible(run.output);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ("", run.errors);
}

// The model confirms the storage boot loader that the folder's images make, damaged or not: the
// run refused with SHA256SUMS goes through without it, so the refusal is the updater's own.
TEST_F(ImagesFolderDigests, ADamagedImageIsRefusedByTheUpdaterNotTheModel) {
  Flip("BRC", 0x0200);
  const TerminalRun refused = RunInTerminal(dir_, {"--images", folder_}, {});
  ASSERT_TRUE(refused.ended);
  EXPECT_EQ(OnTerminal(kBanner + Identification("1.0", "1.3", "ABCDE12345")), refused.output)
      << Visible(refused.output);
  EXPECT_EQ(3, refused.exitCode);
  EXPECT_EQ(
      "Error: the update image \"BRC\" is damaged: its SHA-256 digest is not the one "
      "recorded for it. Get the updater again.\n",
      refused.errors);
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), refused.report.exchanges));

  std::filesystem::remove(folder_ + "/SHA256SUMS");
  const TerminalRun unchecked = RunInTerminal(dir_, {"--images", folder_}, kDefaultUpdateKeys);
  ASSERT_TRUE(unchecked.ended);
  EXPECT_EQ(OnTerminal(kDefaultUpdateRun), unchecked.output) << Visible(unchecked.output);
  EXPECT_EQ(0, unchecked.exitCode);
}

TEST_F(ImagesFolderDigests, ARecordThatIsNotARegularFileIsRefused) {
  std::filesystem::remove(folder_ + "/SHA256SUMS");
  std::filesystem::create_directory(folder_ + "/SHA256SUMS");
  const TerminalRun run = RunInTerminal(dir_, {"--images", folder_}, {});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(3, run.exitCode);
  EXPECT_EQ(0u, run.errors.find("vkupdate-sim: " + folder_ + "/SHA256SUMS is not a regular file\n"))
      << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("\"FWC\" cannot be checked")) << run.errors;
  EXPECT_TRUE(SameExchanges(IdentificationExchanges(), run.report.exchanges));
}

}  // namespace
