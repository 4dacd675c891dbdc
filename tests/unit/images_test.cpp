// The update images: keystream, descrambling, version fields and the boot-loader completion.
#include <cstring>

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
