// The update images: keystream, descrambling, version fields and the boot-loader completion.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "platform/sha256.h"
#include "tests/support/sim_fixture.h"
#include "update/images.h"

namespace {

// Known answers: the first 16 and the last 8 of the 16384 keystream bytes, worked out apart from
// the program from the generator's definition (seed 31578, one step dropped, bits 16 to 23).
const std::vector<uint8_t> kKeystreamStart = {0x52, 0x07, 0x35, 0xD9, 0xD8, 0xC2, 0x04, 0x09,
                                              0x67, 0x10, 0x45, 0xB4, 0x31, 0xBF, 0xA1, 0x0F};
const std::vector<uint8_t> kKeystreamEnd = {0xE7, 0xD4, 0x39, 0xE4, 0xDB, 0x76, 0xB0, 0x35};

TEST(ImageKeystream, GivesTheKnownBytes) {
  std::vector<uint8_t> image(kImageSize, 0);
  DescrambleImage(image.data());  // over zeros, descrambling yields the keystream itself
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 16), kKeystreamStart);
  EXPECT_EQ(std::vector<uint8_t>(image.end() - 8, image.end()), kKeystreamEnd);
  // The seeding step: the state after the dropped output.
  ImageKeystream keystream;
  SeedImageKeystream(&keystream);
  EXPECT_EQ(keystream.state, 31578u * 22695477u + 1u);
}

TEST(ImageKeystream, DescramblingTwiceGivesTheBytesBack) {
  std::vector<uint8_t> image = ReadSampleImage("FWC");
  ASSERT_EQ(image.size(), kImageSize);
  const std::vector<uint8_t> original = image;
  DescrambleImage(image.data());
  EXPECT_NE(image, original);
  DescrambleImage(image.data());
  EXPECT_EQ(image, original);
}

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

TEST_F(ImageLoadTest, SampleFirmwareOffersOnePointFiveAndNeedsTwoPointOne) {
  ASSERT_TRUE(LoadFirmwareImage(ProgramPath(), &images_));
  EXPECT_EQ(images_.offeredFirmwareVersion, 0x0105);
  EXPECT_EQ(images_.requiredBootLoaderVersion, 0x0201);
}

TEST_F(ImageLoadTest, VersionFieldsAreLittleEndianAtTheirOffsets) {
  host_->resources["FWC"] = MakeScrambledFirmware(0x0A03, 0xFFFF);
  ASSERT_TRUE(LoadFirmwareImage(ProgramPath(), &images_));
  EXPECT_EQ(images_.offeredFirmwareVersion, 0x0A03);
  EXPECT_EQ(images_.requiredBootLoaderVersion, 0xFFFF);
}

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
    EXPECT_EQ(image[0x1000], static_cast<uint8_t>(requiredBootLoaderVersion));
    EXPECT_EQ(image[0x1001], static_cast<uint8_t>(requiredBootLoaderVersion >> 8));
    for (size_t i = 0; i < kImageSize; ++i) {
      const bool patched = (i >= 0x0F00 && i < 0x0F04) || (i >= 0x1000 && i < 0x2000);
      if (!patched) {
        ASSERT_EQ(image[i], plain[i]) << "offset " << i;
      }
    }
    // Loading again gives the same bytes.
    const std::vector<uint8_t> first(image, image + kImageSize);
    ASSERT_TRUE(LoadBootLoaderImage(ProgramPath(), current, &images_));
    EXPECT_EQ(first, std::vector<uint8_t>(image, image + kImageSize));
  }
}

TEST_F(ImageLoadTest, AnUnreadableProgramFileIsReported) {
  host_->resourcesUnreadable = true;
  EXPECT_FALSE(LoadFirmwareImage(ProgramPath(), &images_));
  EXPECT_EQ(host_->errors, "Error: cannot read the update image \"FWC\" from the program file.\n");
}

}  // namespace

namespace {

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
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, expected] : cases) {
    Sha256Digest digest;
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
  const std::string record((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(record, DigestRecordOf(SampleImages()));
#else
  GTEST_SKIP() << "the programs carry images of another folder";
#endif
}

const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
const std::string kDigestBLower =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct DigestEntryCase {
  const char* name;
  std::string record;
  DigestEntry expected;
  std::string digest = kDigestA;  // in lower case, when found
};

void PrintTo(const DigestEntryCase& c, std::ostream* out) {
  *out << c.name;
}

class DigestRecordEntry : public ::testing::TestWithParam<DigestEntryCase> {};

// The record is read as sha256sum writes it; the name BRC is looked up.
TEST_P(DigestRecordEntry, IsFoundOnlyInALineOfItsOwnForm) {
  const DigestEntryCase& c = GetParam();
  Sha256Digest digest;
  EXPECT_EQ(FindDigestEntry(c.record.data(), c.record.size(), "BRC", &digest), c.expected);
  if (c.expected == DigestEntry::kFound) {
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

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
                        DigestEntry::kConflicting}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
