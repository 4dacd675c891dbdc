// Hostile update images: extreme version fields are shown in the prompts and decide the upgrade
// like any others; the program file reader survives any file. (Damaged images are a table of the
// dialogue's unit tests.)
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogue.h"
#include "platform/byte_order.h"
#include "platform/linux/linux_host.h"
#include "protocol/storage.h"
#include "tests/reliability/update_run.h"
#include "tests/support/fake_host.h"
#include "tests/support/sim_fixture.h"
#include "update/images.h"

namespace {

// The sample firmware image with other version fields, scrambled again as the program stores it.
std::vector<uint8_t> FirmwareWithVersions(uint16_t offered, uint16_t required) {
  // Starts from the stored sample, so all but the two version fields stay as in the other tests.
  std::vector<uint8_t> image = SampleImages().at("FWC");
  // The fields are written in descrambled form; the second call below scrambles again, which holds
  // only because DescrambleImage undoes itself.
  DescrambleImage(image.data());
  // Little-endian 16 bits: 0x0105 is stored as 0x05, 0x01 and shown as "1.5", high byte then low
  // byte in decimal.
  WriteLittleEndian16(offered, image.data() + kOfferedVersionOffset);
  WriteLittleEndian16(required, image.data() + kRequiredVersionOffset);
  DescrambleImage(image.data());
  return image;
}

// One extreme per row: the planted versions, the recorder's boot-loader version before the run,
// the expected prompt text and the boot-loader version after.
struct VersionCase {
  const char* name;
  uint16_t offered;
  uint16_t required;
  uint16_t bootLoader;       // the recorder's
  const char* offerVersion;  // as the first prompt shows it
  const char* upgradeLine;   // the boot-loader prompt, or null when none is due
  uint16_t bootLoaderAfter;
};

class ExtremeVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ExtremeVersions, AreShownAndDecideTheUpgradeLikeAnyOthers) {
  const VersionCase& c = GetParam();
  auto images = SampleImages();
  images["FWC"] = FirmwareWithVersions(c.offered, c.required);
  auto recorder = std::make_unique<SimRecorder>();
  // The case's boot-loader version is set after the reset, over whatever the reset left.
  ResetSimRecorder(recorder.get());
  recorder->device.bootLoaderVersion = c.bootLoader;
  const InProcessRun run = RunOnce(recorder.get(), "YLYY", images);

  EXPECT_EQ(run.exitCode, 0);
  const std::string offer = FirmwarePrompt(c.offerVersion);
  EXPECT_NE(run.output.find(offer), std::string::npos) << run.output;
  // An upgrade is due only when the recorder's boot loader is below the required version: 0x0100
  // and 0x0201 below 0xFFFF get the prompt, 0xFFFF equal to it does not, and nothing is below
  // 0x0000.
  if (c.upgradeLine != nullptr) {
    EXPECT_NE(
        run.output.find(std::string(c.upgradeLine) + kPromptEnd + kReplacingBootLoader + kStepOk),
        std::string::npos)
        << run.output;
  } else {
    // No upgrade due: the load prompt leads straight into replacing the firmware, with no
    // boot-loader step between.
    EXPECT_NE(run.output.find(kLoadPrompt + kReplacingFirmware), std::string::npos) << run.output;
  }
  // Every path must end with the firmware replaced, its OK and the closing key prompt.
  const std::string end = kReplacingFirmware + kStepOk + kPressAnyKey;
  EXPECT_EQ(run.output.substr(run.output.size() - end.size()), end) << run.output;
  EXPECT_EQ(recorder->device.bootLoaderVersion, c.bootLoaderAfter);
  // Read straight from code memory at the field's offset, so the firmware must land there
  // descrambled, the offered value intact even at 0x0000 or 0xFFFF.
  EXPECT_EQ(ReadLittleEndian16(recorder->device.codeMemory + kOfferedVersionOffset), c.offered)
      << "the written firmware carries the offered version";
  EXPECT_EQ(SerialOf(*recorder), "ABCDEW12345");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeVersions,
    ::testing::Values(
        VersionCase{"OfferedZero", 0x0000, 0x0201, 0x0201, "0.0", nullptr, 0x0201},
        VersionCase{"OfferedAllOnes", 0xFFFF, 0x0201, 0x0201, "255.255", nullptr, 0x0201},
        VersionCase{"RequiredZeroNeverUpgrades", 0x0105, 0x0000, 0x0100, "1.5", nullptr, 0x0100},
        VersionCase{"RequiredAllOnesByCodeMemory", 0x0105, 0xFFFF, 0x0201, "1.5",
                    "Press 'Y' to upgrade Boot Loader 2.1 to version 255.255", 0xFFFF},
        VersionCase{"RequiredAllOnesByStorage", 0x0105, 0xFFFF, 0x0100, "1.5",
                    "Press 'Y' to upgrade Boot Loader 1.0 to version 255.255", 0xFFFF},
        VersionCase{"RequiredEqualsAllOnes", 0x0105, 0xFFFF, 0xFFFF, "1.5", nullptr, 0xFFFF}),
    [](const ::testing::TestParamInfo<VersionCase>& testCase) { return testCase.param.name; });

// ---- The program file, read back for its images --------------------------------------------

std::vector<uint8_t> ReadFile(const std::string& path) {
  // An unopenable path leaves the stream failed and yields an empty vector, not an error.
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncates, so the file holds exactly these bytes even where a longer one stood.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The section header of the named section inside an ELF file image.
Elf64_Shdr* FindSectionHeader(std::vector<uint8_t>* file, const char* name) {
  // Assumes a 64-bit ELF whose header, section table and name table lie inside the vector; callers
  // use it only on the program file before any other damage.
  auto* header = reinterpret_cast<Elf64_Ehdr*>(file->data());
  auto* sections = reinterpret_cast<Elf64_Shdr*>(file->data() + header->e_shoff);
  // Each sh_name is an offset into the section-name string table that e_shstrndx selects.
  const char* names =
      reinterpret_cast<const char*>(file->data() + sections[header->e_shstrndx].sh_offset);
  for (int i = 0; i < header->e_shnum; ++i)
    if (std::strcmp(names + sections[i].sh_name, name) == 0) return &sections[i];
  // Callers dereference the result, so the section they name must be present.
  return nullptr;
}

enum class FileDamage {
  kNone,
  kAbsent,
  kEmpty,
  kText,
  kHeaderOnly,
  kCutInHalf,
  kNamesIndexOutOfRange,
  kSectionShortened,
  kSectionPastTheEnd,
  kSectionNameOutOfRange,
};

struct FileCase {
  const char* name;
  FileDamage damage;
  const char* image;
  ResourceResult expected;
};

class ProgramFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ProgramFile, IsReadOrRefusedCleanly) {
  const FileCase& c = GetParam();
  std::vector<uint8_t> file = ReadFile(VK_SIM_PROGRAM);
  // Longer than an ELF header, so the header casts below stay inside the file.
  ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
  switch (c.damage) {
    case FileDamage::kEmpty:
      file.clear();
      break;
    case FileDamage::kText:
      // Ten bytes of shell script, shorter than an ELF header and without its magic.
      file.assign({'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
      break;
    case FileDamage::kHeaderOnly:
      file.resize(sizeof(Elf64_Ehdr));
      break;
    case FileDamage::kCutInHalf:
      file.resize(file.size() / 2);
      break;
    case FileDamage::kNamesIndexOutOfRange:
      // Far beyond any section count, so the name-table index leads outside the section table.
      reinterpret_cast<Elf64_Ehdr*>(file.data())->e_shstrndx = 0xFFF0;
      break;
    case FileDamage::kSectionShortened:
      // 100 bytes is below the image size, which the reader reports as kShort rather than
      // kUnreadable.
      FindSectionHeader(&file, ".vkimage.FWC")->sh_size = 100;
      break;
    case FileDamage::kSectionPastTheEnd:
      // Only 10 bytes remain after the section's start, fewer than its size.
      FindSectionHeader(&file, ".vkimage.FWC")->sh_offset = file.size() - 10;
      break;
    case FileDamage::kSectionNameOutOfRange:
      // The expected kMissing shows that a name outside the name table counts as no match.
      FindSectionHeader(&file, ".vkimage.FWC")->sh_name = 0xFFFFFFF0u;
      break;
    default:
      break;
  }
  char dir[] = "/tmp/vk-program-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/vkupdate";
  if (c.damage != FileDamage::kAbsent) WriteFile(path, file);

  // Filled with 0xA5 so bytes the reader fails to copy show up in the comparison below.
  std::vector<uint8_t> image(kImageSize, 0xA5);
  EXPECT_EQ(LinuxReadElfResource(path.c_str(), c.image, image.data(), image.size()), c.expected);
  if (c.expected == ResourceResult::kOk) {
    EXPECT_EQ(image, SampleImages().at(c.image));
  }
  // For kAbsent no file exists and remove just fails; rmdir needs the directory empty.
  std::remove(path.c_str());
  rmdir(dir);
}

// NameNotThere asks for "BRC2", a prefix of the present "BRC20", which must not match it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFile,
    ::testing::Values(
        FileCase{"Whole", FileDamage::kNone, "BRC20", ResourceResult::kOk},
        FileCase{"NameNotThere", FileDamage::kNone, "BRC2", ResourceResult::kMissing},
        FileCase{"Absent", FileDamage::kAbsent, "FWC", ResourceResult::kUnreadable},
        FileCase{"Empty", FileDamage::kEmpty, "FWC", ResourceResult::kUnreadable},
        FileCase{"NotAnExecutable", FileDamage::kText, "FWC", ResourceResult::kUnreadable},
        FileCase{"HeaderOnly", FileDamage::kHeaderOnly, "FWC", ResourceResult::kUnreadable},
        FileCase{"CutInHalf", FileDamage::kCutInHalf, "FWC", ResourceResult::kUnreadable},
        FileCase{"NamesIndexOutOfRange", FileDamage::kNamesIndexOutOfRange, "FWC",
                 ResourceResult::kUnreadable},
        FileCase{"SectionShortened", FileDamage::kSectionShortened, "FWC", ResourceResult::kShort},
        FileCase{"SectionPastTheEnd", FileDamage::kSectionPastTheEnd, "FWC",
                 ResourceResult::kUnreadable},
        FileCase{"SectionNameOutOfRange", FileDamage::kSectionNameOutOfRange, "FWC",
                 ResourceResult::kMissing}),
    [](const ::testing::TestParamInfo<FileCase>& testCase) { return testCase.param.name; });

}  // namespace
