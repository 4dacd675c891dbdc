// Damaged and hostile update images: a missing or short image or an unreadable program file stops
// the run before anything is written to the recorder; extreme version fields are shown in the
// prompts and decide the upgrade like any others; the program file reader survives any file.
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

// Each value spoils the images a different way: kMissing removes one from the map, kShort cuts it
// one byte below kImageSize, kEmpty empties it, and kUnreadableProgram leaves the map whole but
// has the host fail every read.
enum class Damage { kMissing, kShort, kEmpty, kUnreadableProgram };

struct DamageCase {
  const char* name;
  const char* image;
  Damage damage;
  // The whole error text expected, one line per image that fails.
  const char* message;
};

class DamagedImages : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedImages, StopBeforeAnythingIsWrittenWithExitCode3) {
  const DamageCase& c = GetParam();
  auto images = SampleImages();
  // Only the named image is spoiled; the other two stay the samples.
  switch (c.damage) {
    case Damage::kMissing:
      images.erase(c.image);
      break;
    case Damage::kShort:
      images[c.image].resize(kImageSize - 1);
      break;
    case Damage::kEmpty:
      images[c.image].clear();
      break;
    default:
      break;
  }
  auto recorder = std::make_unique<SimRecorder>();
  PrepareRecorder(recorder.get(), UpdatePath::kStorage);
  // Storage and code memory are copied before the run so the end can prove neither changed by a
  // byte.
  const std::vector<uint8_t> storage(recorder->storage,
                                     recorder->storage + sizeof(recorder->storage));
  const std::vector<uint8_t> code(recorder->codeMemory,
                                  recorder->codeMemory + sizeof(recorder->codeMemory));
  FakeHost& host = InstallFakeHost();
  host.resources = images;
  host.resourcesUnreadable = c.damage == Damage::kUnreadableProgram;
  // Queued so a prompt that slipped through would be answered and counted in keyReads.
  for (char key : std::string("YLYY")) TypeKey(key);
  SetActiveSimRecorder(recorder.get());
  SetDriverSteps(&SimDriverSteps());

  // Images are checked right after identification, before any prompt, and a failure gives
  // kExitImagesUnreadable.
  EXPECT_EQ(RunUpdater(), kExitImagesUnreadable);
  EXPECT_EQ(host.output, kIdentified) << "no prompt after the identification";
  EXPECT_EQ(host.errors, c.message);
  // No key is read, so the typed keys stay queued and no prompt was answered.
  EXPECT_EQ(host.keyReads, 0);
  // Identification takes three exchanges and nothing else follows; each must have direction 1, and
  // any other direction fails with "a write was sent".
  ASSERT_EQ(recorder->exchanges.size(), 3u) << "only the identification reached the recorder";
  for (const SimExchange& e : recorder->exchanges) EXPECT_EQ(e.direction, 1) << "a write was sent";
  EXPECT_TRUE(std::equal(storage.begin(), storage.end(), recorder->storage));
  EXPECT_TRUE(std::equal(code.begin(), code.end(), recorder->codeMemory));
}

// Missing cases report one line each since the other images are whole; ProgramUnreadable reports
// all three, in the order FWC, BRC, BRC20, so the check goes on past the first failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedImages,
    ::testing::Values(
        DamageCase{"FirmwareMissing", "FWC", Damage::kMissing,
                   "Error: the update image \"FWC\" is missing from the program.\n"},
        DamageCase{"OldBootLoaderMissing", "BRC", Damage::kMissing,
                   "Error: the update image \"BRC\" is missing from the program.\n"},
        DamageCase{"NewBootLoaderMissing", "BRC20", Damage::kMissing,
                   "Error: the update image \"BRC20\" is missing from the program.\n"},
        DamageCase{"FirmwareOneByteShort", "FWC", Damage::kShort,
                   "Error: the update image \"FWC\" is shorter than 16384 bytes.\n"},
        DamageCase{"OldBootLoaderEmpty", "BRC", Damage::kEmpty,
                   "Error: the update image \"BRC\" is shorter than 16384 bytes.\n"},
        DamageCase{"NewBootLoaderOneByteShort", "BRC20", Damage::kShort,
                   "Error: the update image \"BRC20\" is shorter than 16384 bytes.\n"},
        DamageCase{"ProgramUnreadable", "FWC", Damage::kUnreadableProgram,
                   "Error: cannot read the update image \"FWC\" from the program file.\n"
                   "Error: cannot read the update image \"BRC\" from the program file.\n"
                   "Error: cannot read the update image \"BRC20\" from the program file.\n"}),
    [](const ::testing::TestParamInfo<DamageCase>& testCase) { return testCase.param.name; });

// The sample firmware image with other version fields, scrambled again as the program stores it.
std::vector<uint8_t> FirmwareWithVersions(uint16_t offered, uint16_t required) {
  // Starts from the stored sample, so only the two version fields differ from the other tests'
  // firmware.
  std::vector<uint8_t> image = SampleImages().at("FWC");
  // Descrambled so the fields land in plain form; the second call scrambles again, relying on
  // DescrambleImage being its own inverse.
  DescrambleImage(image.data());
  // 0xFFFF, stored as 0xFF, 0xFF, shows as "255.255": high byte, dot, low byte, each in decimal.
  WriteLittleEndian16(offered, image.data() + kOfferedVersionOffset);
  WriteLittleEndian16(required, image.data() + kRequiredVersionOffset);
  DescrambleImage(image.data());
  return image;
}

// One row per extreme: the planted versions, the recorder's boot loader before and after the run,
// and the text the prompts must show.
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
  // The reset comes first, so the case's boot-loader version set next is the one the run sees.
  ResetSimRecorder(recorder.get());
  recorder->bootLoaderVersion = c.bootLoader;
  const InProcessRun run = RunOnce(recorder.get(), "YLYY", images);

  EXPECT_EQ(run.exitCode, 0);
  const std::string offer = FirmwarePrompt(c.offerVersion);
  EXPECT_NE(run.output.find(offer), std::string::npos) << run.output;
  // Worked rows: boot loader 0x0201 below required 0xFFFF prompts "2.1 to version 255.255" and
  // ends at 0xFFFF; 0xFFFF against 0xFFFF, or 0x0100 against 0x0000, is not below, so no prompt
  // and no change.
  if (c.upgradeLine != nullptr) {
    EXPECT_NE(
        run.output.find(std::string(c.upgradeLine) + kPromptEnd + kReplacingBootLoader + kStepOk),
        std::string::npos)
        << run.output;
  } else {
    // Without an upgrade, replacing the firmware follows the load prompt directly.
    EXPECT_NE(run.output.find(kLoadPrompt + kReplacingFirmware), std::string::npos) << run.output;
  }
  // The run's last text must be the firmware step and the closing key prompt on every path.
  const std::string end = kReplacingFirmware + kStepOk + kPressAnyKey;
  EXPECT_EQ(run.output.substr(run.output.size() - end.size()), end) << run.output;
  EXPECT_EQ(recorder->bootLoaderVersion, c.bootLoaderAfter);
  // Code memory holds the written firmware descrambled, so the offered field reads back as
  // planted.
  EXPECT_EQ(ReadLittleEndian16(recorder->codeMemory + kOfferedVersionOffset), c.offered)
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
  // A missing file yields an empty vector rather than an error, the stream simply failing.
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The section header of the named section inside an ELF file image.
Elf64_Shdr* FindSectionHeader(std::vector<uint8_t>* file, const char* name) {
  // Meant for the intact program file: every offset is taken from the file as it stands.
  auto* header = reinterpret_cast<Elf64_Ehdr*>(file->data());
  auto* sections = reinterpret_cast<Elf64_Shdr*>(file->data() + header->e_shoff);
  const char* names =
      reinterpret_cast<const char*>(file->data() + sections[header->e_shstrndx].sh_offset);
  for (int i = 0; i < header->e_shnum; ++i)
    if (std::strcmp(names + sections[i].sh_name, name) == 0) return &sections[i];
  // Null when absent; the damage cases dereference it, so ".vkimage.FWC" must be in the program.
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
  // The damage cases write into the header, so the file must be longer than one.
  ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
  switch (c.damage) {
    case FileDamage::kEmpty:
      file.clear();
      break;
    case FileDamage::kText:
      file.assign({'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
      break;
    case FileDamage::kHeaderOnly:
      // Keeps only the header, so the section table that e_shoff points to is gone.
      file.resize(sizeof(Elf64_Ehdr));
      break;
    case FileDamage::kCutInHalf:
      file.resize(file.size() / 2);
      break;
    case FileDamage::kNamesIndexOutOfRange:
      // An index far past any section count, so the name table cannot be located.
      reinterpret_cast<Elf64_Ehdr*>(file.data())->e_shstrndx = 0xFFF0;
      break;
    case FileDamage::kSectionShortened:
      // Fewer bytes than the image size: the reader reports kShort.
      FindSectionHeader(&file, ".vkimage.FWC")->sh_size = 100;
      break;
    case FileDamage::kSectionPastTheEnd:
      // The section now starts 10 bytes before the end of the file, too close to hold it.
      FindSectionHeader(&file, ".vkimage.FWC")->sh_offset = file.size() - 10;
      break;
    case FileDamage::kSectionNameOutOfRange:
      // A name offset outside the name table; the row expects kMissing, so such a section just
      // fails to match.
      FindSectionHeader(&file, ".vkimage.FWC")->sh_name = 0xFFFFFFF0u;
      break;
    default:
      break;
  }
  char dir[] = "/tmp/vk-program-XXXXXX";
  // mkdtemp fills in XXXXXX in place, giving each row a fresh directory.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/vkupdate";
  if (c.damage != FileDamage::kAbsent) WriteFile(path, file);

  // The 0xA5 fill makes any byte the reader leaves unwritten differ from the sample.
  std::vector<uint8_t> image(kImageSize, 0xA5);
  EXPECT_EQ(LinuxReadElfResource(path.c_str(), c.image, image.data(), image.size()), c.expected);
  if (c.expected == ResourceResult::kOk) {
    EXPECT_EQ(image, SampleImages().at(c.image));
  }
  // remove fails quietly when kAbsent wrote nothing; the directory must be empty before rmdir.
  std::remove(path.c_str());
  rmdir(dir);
}

// "BRC2" in NameNotThere is a prefix of the present "BRC20" and must be reported missing, not
// matched.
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
