// The update images: keystream, descrambling, version fields, the boot-loader completion, and the
// check of each image against the record of their digests.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/sha256.h"
#include "tests/support/sim_fixture.h"
#include "update/images.h"

namespace {

// Known answers: the first 16 and the last 8 of the 16384 keystream bytes, worked out apart from
// the program from the generator's definition (seed 31578, one step dropped, bits 16 to 23).
const std::vector<uint8_t> kKeystreamStart = {0x52, 0x07, 0x35, 0xD9, 0xD8, 0xC2, 0x04, 0x09,
                                              0x67, 0x10, 0x45, 0xB4, 0x31, 0xBF, 0xA1, 0x0F};
// Compared as literal known answers; DescrambleImage must reproduce them exactly.
const std::vector<uint8_t> kKeystreamEnd = {0xE7, 0xD4, 0x39, 0xE4, 0xDB, 0x76, 0xB0, 0x35};

TEST(ImageKeystream, GivesTheKnownBytes) {
  std::vector<uint8_t> image(kImageSize, 0);
  DescrambleImage(image.data());  // over zeros, descrambling yields the keystream itself
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 16), kKeystreamStart);
  EXPECT_EQ(std::vector<uint8_t>(image.end() - 8, image.end()), kKeystreamEnd);
  // The seeding step: the state after the dropped output.
  ImageKeystream keystream;
  SeedImageKeystream(&keystream);
  // The expected state is one multiply-add step from the seed, computed in unsigned int, so the
  // product wraps modulo 2 to the 32nd.
  EXPECT_EQ(keystream.state, 31578u * 22695477u + 1u);
}

// Descrambling must be its own inverse; the EXPECT_NE first shows that one pass really changes the
// sample image.
TEST(ImageKeystream, DescramblingTwiceGivesTheBytesBack) {
  std::vector<uint8_t> image = ReadSampleImage("FWC");
  ASSERT_EQ(image.size(), kImageSize);
  const std::vector<uint8_t> original = image;
  DescrambleImage(image.data());
  EXPECT_NE(image, original);
  DescrambleImage(image.data());
  EXPECT_EQ(image, original);
}

// Both sides of the 0x0200 threshold and both ends of the version range are checked: below it
// gives BRC, at or above it gives BRC20.
TEST(BootLoaderResource, IsChosenByTheTwoPointZeroThreshold) {
  EXPECT_STREQ(BootLoaderResourceFor(0x0100), "BRC");
  EXPECT_STREQ(BootLoaderResourceFor(0x01FF), "BRC");
  EXPECT_STREQ(BootLoaderResourceFor(0x0200), "BRC20");
  EXPECT_STREQ(BootLoaderResourceFor(0xFFFF), "BRC20");
}

class ImageLoadTest : public SimFixture {
 protected:
  const char* ProgramPath() const { return host_->programPath.c_str(); }
  UpdateImages images_;
};

// The firmware tests rely on these two values of the sample image.
TEST_F(ImageLoadTest, SampleFirmwareOffersOnePointFiveAndNeedsTwoPointOne) {
  ASSERT_TRUE(LoadFirmwareImage(ProgramPath(), &images_));
  EXPECT_EQ(images_.offeredFirmwareVersion, 0x0105);
  EXPECT_EQ(images_.requiredBootLoaderVersion, 0x0201);
}

// The values are distinct in each byte, so reading 0x0A03 with its bytes swapped would give 0x030A
// and fail. 0xFFFF checks the largest word.
TEST_F(ImageLoadTest, VersionFieldsAreLittleEndianAtTheirOffsets) {
  host_->resources["FWC"] = MakeScrambledFirmware(0x0A03, 0xFFFF);
  ASSERT_TRUE(LoadFirmwareImage(ProgramPath(), &images_));
  EXPECT_EQ(images_.offeredFirmwareVersion, 0x0A03);
  EXPECT_EQ(images_.requiredBootLoaderVersion, 0xFFFF);
}

// For the old (0x0100) and new (0x0200) boot-loader resources, the loaded image must equal the
// descrambled resource outside the patched areas. Those areas are four bytes at 0x0F00, taken from
// firmware offsets 1, 2, 0x44 and 0x45, and the 4096 bytes at 0x1000, copied from firmware offset
// 0x2C00.
TEST_F(ImageLoadTest, BootLoaderImageIsCompletedFromTheFirmwareImage) {
  ASSERT_TRUE(LoadFirmwareImage(ProgramPath(), &images_));
  const UpdateImage& firmwareImage = images_.firmwareImage;
  const VersionWord requiredBootLoaderVersion = images_.requiredBootLoaderVersion;
  for (VersionWord current : {VersionWord{0x0100}, VersionWord{0x0200}}) {
    ASSERT_TRUE(LoadBootLoaderImage(ProgramPath(), current, &images_));
    std::vector<uint8_t> plain = ReadSampleImage(BootLoaderResourceFor(current));
    DescrambleImage(plain.data());
    const uint8_t* image = images_.bootLoaderImage.bytes;
    EXPECT_EQ(image[0x0F00], firmwareImage.bytes[0x0001]);
    EXPECT_EQ(image[0x0F01], firmwareImage.bytes[0x0002]);
    EXPECT_EQ(image[0x0F02], firmwareImage.bytes[0x0044]);
    EXPECT_EQ(image[0x0F03], firmwareImage.bytes[0x0045]);
    EXPECT_EQ(0, std::memcmp(image + 0x1000, firmwareImage.bytes + 0x2C00, 0x1000));
    // Together with the block copy, these two checks mean the firmware's block at 0x2C00 begins
    // with the required boot-loader version, low byte first.
    EXPECT_EQ(image[0x1000], static_cast<uint8_t>(requiredBootLoaderVersion));
    EXPECT_EQ(image[0x1001], static_cast<uint8_t>(requiredBootLoaderVersion >> 8));
    for (size_t i = 0; i < kImageSize; ++i) {
      // Patched means bytes 0x0F00 to 0x0F03 and 0x1000 to 0x1FFF; ASSERT stops at the first other
      // byte that differs.
      const bool patched = (i >= 0x0F00 && i < 0x0F04) || (i >= 0x1000 && i < 0x2000);
      if (!patched) {
        ASSERT_EQ(image[i], plain[i]) << "offset " << i;
      }
    }
    // Loading again gives the same bytes.
    const std::vector<uint8_t> first(image, image + kImageSize);
    // images_ still holds the first result, so this catches patching that would build on a
    // previous load.
    ASSERT_TRUE(LoadBootLoaderImage(ProgramPath(), current, &images_));
    EXPECT_EQ(first, std::vector<uint8_t>(image, image + kImageSize));
  }
}

// With no resource readable, loading stops at the firmware image, and its name is the one in the
// error.
TEST_F(ImageLoadTest, AnUnreadableProgramFileIsReported) {
  host_->resourcesUnreadable = true;
  EXPECT_FALSE(LoadFirmwareImage(ProgramPath(), &images_));
  EXPECT_EQ(host_->errors, "Error: cannot read the update image \"FWC\" from the program file.\n");
}

// The exact line written to the errors for an image whose digest differs from the recorded one.
std::string ImageDamagedLine(const std::string& image) {
  return "Error: the update image \"" + image +
         "\" is damaged: its SHA-256 digest is not the one recorded for it. Get the updater "
         "again.\n";
}

// The check against the record of the digests, on the program's images as the build recorded
// them; a test damages the images or the record after that.
class DigestCheckOfImagesTest : public ImageLoadTest {
 protected:
  // The record is computed from SampleImages, the same set the host serves, so every image passes
  // until a test changes an image or the record.
  void SetUp() override {
    ImageLoadTest::SetUp();
    host_->digestRecord = DigestRecordOf(SampleImages());
  }
};

// Every digit of a recorded digest counts, the last ones as much as the first: a record changed in
// any one digit (into another hexadecimal digit) refuses that image, and that image alone.
TEST_F(DigestCheckOfImagesTest, EveryDigitOfARecordedDigestIsCompared) {
  // Each line is 64 hexadecimal digits (twice the 32-byte digest), two spaces, the name and a line
  // feed, in kImageNames order. The assert checks this layout for each line before its digits are
  // changed.
  const std::string record = host_->digestRecord;
  std::string notRefused;
  size_t lineStart = 0;
  for (const char* name : kImageNames) {
    ASSERT_EQ(record.compare(lineStart + 2 * kSha256Size, std::strlen(name) + 3,
                             std::string("  ") + name + "\n"),
              0)
        << record;
    for (size_t digit = 0; digit < 2 * kSha256Size; ++digit) {
      std::string damaged = record;
      char& changed = damaged[lineStart + digit];
      // Always a different hexadecimal digit: '0' becomes '1' and any other digit becomes '0'.
      changed = changed == '0' ? '1' : '0';
      host_->digestRecord = damaged;
      host_->errors.clear();
      const bool checked = CheckImageResources(ProgramPath(), &images_);
      // A change counts as unrefused when the damaged record is accepted, or when the errors are
      // anything but the single line naming this image.
      if (checked || host_->errors != ImageDamagedLine(name)) {
        notRefused += std::string(name) + " digit " + std::to_string(digit) + ": " +
                      (checked ? "taken\n" : host_->errors);
      }
    }
    // Moves to the start of the next line of the unchanged record.
    lineStart = record.find('\n', lineStart) + 1;
  }
  EXPECT_EQ(notRefused, "") << "changed digits not refused as such";
}

// Several images at fault: each one is named, every image is read and hashed whatever the ones
// before it gave.
struct ImagesAtFaultCase {
  const char* name;
  void (*damage)(ImageSet* images);
  std::string errors;
};

void PrintTo(const ImagesAtFaultCase& c, std::ostream* out) {
  *out << c.name;
}

class ImagesAtFaultTest : public DigestCheckOfImagesTest,
                          public ::testing::WithParamInterface<ImagesAtFaultCase> {};

// The messages appear in kImageNames order (FWC, BRC, BRC20), and digestsKnown must stay false
// after any failure.
TEST_P(ImagesAtFaultTest, EachIsNamed) {
  const ImagesAtFaultCase& c = GetParam();
  c.damage(&host_->resources);
  EXPECT_FALSE(CheckImageResources(ProgramPath(), &images_));
  EXPECT_EQ(host_->errors, c.errors);
  EXPECT_FALSE(images_.digestsKnown);
}

// A short image and a missing image get their own messages, and the check still goes on to the
// images after them.
INSTANTIATE_TEST_SUITE_P(
    Damage, ImagesAtFaultTest,
    ::testing::Values(
        ImagesAtFaultCase{"FirmwareAndNewBootLoader",
                          [](ImageSet* images) {
                            (*images)["FWC"][0x0100] ^= 0x01;
                            (*images)["BRC20"][0x3FFF] ^= 0x80;
                          },
                          ImageDamagedLine("FWC") + ImageDamagedLine("BRC20")},
        ImagesAtFaultCase{
            "AllThree",
            [](ImageSet* images) {
              for (const char* name : kImageNames) (*images)[name][0x2000] ^= 0x10;
            },
            ImageDamagedLine("FWC") + ImageDamagedLine("BRC") + ImageDamagedLine("BRC20")},
        ImagesAtFaultCase{"FirmwareShortThenOldBootLoaderDamaged",
                          [](ImageSet* images) {
                            (*images)["FWC"].resize(kImageSize - 1);
                            (*images)["BRC"][0x0200] ^= 0x01;
                          },
                          "Error: the update image \"FWC\" is shorter than 16384 bytes.\n" +
                              ImageDamagedLine("BRC")},
        ImagesAtFaultCase{"FirmwareDamagedThenNewBootLoaderMissing",
                          [](ImageSet* images) {
                            (*images)["FWC"][0x3FFF] ^= 0x01;
                            images->erase("BRC20");
                          },
                          ImageDamagedLine("FWC") +
                              "Error: the update image \"BRC20\" is missing from the program.\n"}),
    [](const auto& testCase) { return testCase.param.name; });

// Each image read again after the check (the firmware right after it, a boot loader after the
// prompts) must still be the one checked: one changed in between is not taken.
struct ReadAgainCase {
  const char* name;
  const char* image;
  bool (*load)(const char* programPath, UpdateImages* images);
};

void PrintTo(const ReadAgainCase& c, std::ostream* out) {
  *out << c.name;
}

class ImageReadAgainTest : public DigestCheckOfImagesTest,
                           public ::testing::WithParamInterface<ReadAgainCase> {};

// After a check and a firmware load that pass, the host's images are replaced and one byte is
// flipped: at the start, at 0x1FFF and at the last byte. Each load must then refuse with the
// damaged-image line, so the loader checks the bytes it reads again and does not rely on the
// earlier check.
TEST_P(ImageReadAgainTest, MustStillBeTheOneChecked) {
  const ReadAgainCase& c = GetParam();
  ASSERT_TRUE(CheckImageResources(ProgramPath(), &images_)) << host_->errors;
  ASSERT_TRUE(LoadFirmwareImage(ProgramPath(), &images_)) << host_->errors;
  ASSERT_TRUE(c.load(ProgramPath(), &images_)) << "as checked: " << host_->errors;
  for (size_t offset : {size_t{0x0000}, size_t{0x1FFF}, kImageSize - 1}) {
    host_->errors.clear();
    // Fresh samples for each offset, so every round carries exactly one flipped byte.
    host_->resources = SampleImages();
    host_->resources[c.image][offset] ^= 0x01;
    EXPECT_FALSE(c.load(ProgramPath(), &images_)) << "changed at " << offset;
    EXPECT_EQ(host_->errors, ImageDamagedLine(c.image)) << "changed at " << offset;
  }
}

// 0x0100 and 0x0200 select BRC and BRC20 by the threshold tested above.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageReadAgainTest,
    ::testing::Values(ReadAgainCase{"Firmware", "FWC", LoadFirmwareImage},
                      ReadAgainCase{"OldBootLoader", "BRC",
                                    [](const char* path, UpdateImages* images) {
                                      return LoadBootLoaderImage(path, 0x0100, images);
                                    }},
                      ReadAgainCase{"NewBootLoader", "BRC20",
                                    [](const char* path, UpdateImages* images) {
                                      return LoadBootLoaderImage(path, 0x0200, images);
                                    }}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace

namespace {

// Lower-case hexadecimal text, high nibble first; a byte 0xAB gives "ab". This is the form the
// expected digests below are written in.
std::string Hex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest.bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Known answers of the standard (FIPS 180-2 examples), and one more than a block long.
TEST(Sha256, GivesTheKnownDigests) {
  // The 56-byte text fits one block before padding but needs two after it, since padding adds at
  // least 9 bytes to the 64-byte block.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, expected] : cases) {
    Sha256Digest digest;
    // ComputeSha256 reports failure by its result; ASSERT stops before a failed digest is
    // compared.
    ASSERT_TRUE(ComputeSha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &digest));
    EXPECT_EQ(Hex(digest), expected) << "\"" << text << "\"";
  }
}

// The build's record of the images built into the test programs (made by CMake's own SHA-256)
// against the committed sample images, hashed here.
TEST(Sha256, TheBuildRecordMatchesTheCommittedSampleImages) {
#if VK_IMAGES_ARE_SAMPLES
  std::ifstream file(VK_IMAGE_DIGESTS, std::ios::binary);
  ASSERT_TRUE(file) << VK_IMAGE_DIGESTS;
  // Compared byte for byte, so line order and line ends must match DigestRecordOf exactly.
  const std::string record((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(record, DigestRecordOf(SampleImages()));
#else
  GTEST_SKIP() << "the programs carry images of another folder";
#endif
}

// kDigestB mixes upper- and lower-case digits; kDigestBLower is the lower-case form that Hex must
// print for it.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
const std::string kDigestBLower =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct DigestEntryCase {
  const char* name;
  std::string record;
  DigestEntry expected;
  // Defaults to kDigestA, which every found case expects except UpperCaseDigits.
  std::string digest = kDigestA;  // in lower case, when found
};

void PrintTo(const DigestEntryCase& c, std::ostream* out) {
  *out << c.name;
}

class DigestRecordEntry : public ::testing::TestWithParam<DigestEntryCase> {};

// The record is read as sha256sum writes it; the name BRC is looked up.
TEST_P(DigestRecordEntry, IsFoundOnlyInALineOfItsOwnForm) {
  // FindDigestEntry is given the record's size as well as its data, so a record without a final
  // line feed is still read to its end.
  const DigestEntryCase& c = GetParam();
  Sha256Digest digest;
  EXPECT_EQ(FindDigestEntry(c.record.data(), c.record.size(), "BRC", &digest), c.expected);
  if (c.expected == DigestEntry::kFound) {
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

// A line counts only as exactly 64 hexadecimal digits, then two spaces or a space and an asterisk,
// then the exact name, then LF, CR LF or the end of the text. Lines for other names are skipped.
// The same digest repeated is still found, while two different digests for BRC are conflicting,
// even when they differ only in the last digit.
INSTANTIATE_TEST_SUITE_P(
    Records, DigestRecordEntry,
    ::testing::Values(
        DigestEntryCase{"TextMode", kDigestA + "  BRC\n", DigestEntry::kFound},
        DigestEntryCase{"BinaryMode", kDigestA + " *BRC\n", DigestEntry::kFound},
        DigestEntryCase{"UpperCaseDigits", kDigestB + "  BRC\n", DigestEntry::kFound,
                        kDigestBLower},
        DigestEntryCase{"WithoutTheLastLineFeed", kDigestA + "  BRC", DigestEntry::kFound},
        DigestEntryCase{"CarriageReturnLineFeed", kDigestA + "  BRC\r\n", DigestEntry::kFound},
        DigestEntryCase{"AmongOtherNames",
                        kDigestB + "  FWC\n" + kDigestA + "  BRC\n" + kDigestB + "  BRC20\n",
                        DigestEntry::kFound},
        DigestEntryCase{"SameDigestTwice", kDigestA + "  BRC\n" + kDigestA + " *BRC\n",
                        DigestEntry::kFound},
        DigestEntryCase{"Empty", "", DigestEntry::kAbsent},
        DigestEntryCase{"OnlyALongerName", kDigestA + "  BRC20\n", DigestEntry::kAbsent},
        DigestEntryCase{"OnlyAShorterName", kDigestA + "  BR\n", DigestEntry::kAbsent},
        DigestEntryCase{"InAPath", kDigestA + "  ./BRC\n", DigestEntry::kAbsent},
        DigestEntryCase{"DigestOneDigitShort", kDigestA.substr(1) + "  BRC\n",
                        DigestEntry::kAbsent},
        DigestEntryCase{"DigestOneDigitLong", kDigestA + "a  BRC\n", DigestEntry::kAbsent},
        DigestEntryCase{"NotADigit", "g" + kDigestA.substr(1) + "  BRC\n", DigestEntry::kAbsent},
        DigestEntryCase{"OneSpace", kDigestA + " BRC\n", DigestEntry::kAbsent},
        DigestEntryCase{"TabForSpace", kDigestA + "\t BRC\n", DigestEntry::kAbsent},
        DigestEntryCase{"TwoLinesRunTogether", kDigestB + "  FWC" + kDigestA + "  BRC\n",
                        DigestEntry::kAbsent},
        DigestEntryCase{"TwoDifferentDigests", kDigestA + "  BRC\n" + kDigestB + "  BRC\n",
                        DigestEntry::kConflicting},
        DigestEntryCase{"TwoDigestsDifferentInTheLastDigitOnly",
                        kDigestA + "  BRC\n" + kDigestA.substr(1) + "b  BRC\n",
                        DigestEntry::kConflicting}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
