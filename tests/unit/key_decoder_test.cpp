// Terminal key sequences turned into the console's key codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/key_decoder.h"

namespace {

struct KeyCase {
  const char* name;
  std::string bytes;
  std::vector<uint16_t> codes;  // codes of the first key
  size_t used;
};

class KeyDecoderTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoderTest, DecodesOneWholeKey) {
  const KeyCase& c = GetParam();
  uint16_t codes[2] = {};
  int count = 0;
  const size_t used = DecodeKey(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                true, codes, &count);
  EXPECT_EQ(used, c.used);
  EXPECT_EQ(std::vector<uint16_t>(codes, codes + count), c.codes);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderTest,
    ::testing::Values(
        KeyCase{"Letter", "y", {'y'}, 1}, KeyCase{"CtrlC", "\x03", {3}, 1},
        KeyCase{"CtrlAtIsAWholeKey", std::string("\0y", 2), {0, 0x03}, 1},
        KeyCase{"LoneEsc", "\x1b", {27}, 1}, KeyCase{"EscEsc", "\x1b\x1b", {27}, 1},
        KeyCase{"F1Xterm", "\x1bOP", {0, 0x3B}, 3}, KeyCase{"F4Xterm", "\x1bOS", {0, 0x3E}, 3},
        KeyCase{"F1Vt", "\x1b[11~", {0, 0x3B}, 5}, KeyCase{"F5", "\x1b[15~", {0, 0x3F}, 5},
        KeyCase{"F6", "\x1b[17~", {0, 0x40}, 5}, KeyCase{"F10", "\x1b[21~", {0, 0x44}, 5},
        KeyCase{"F11", "\x1b[23~", {0, 0x85}, 5}, KeyCase{"F12", "\x1b[24~", {0, 0x86}, 5},
        KeyCase{"F1LinuxConsole", "\x1b[[A", {0, 0x3B}, 4},
        KeyCase{"F5LinuxConsole", "\x1b[[E", {0, 0x3F}, 4}, KeyCase{"Up", "\x1b[A", {0, 0x48}, 3},
        KeyCase{"DownApplication", "\x1bOB", {0, 0x50}, 3}, KeyCase{"Left", "\x1b[D", {0, 0x4B}, 3},
        KeyCase{"Right", "\x1b[C", {0, 0x4D}, 3}, KeyCase{"Home", "\x1b[H", {0, 0x47}, 3},
        KeyCase{"HomeVt", "\x1b[1~", {0, 0x47}, 4}, KeyCase{"End", "\x1b[F", {0, 0x4F}, 3},
        KeyCase{"EndVt", "\x1b[4~", {0, 0x4F}, 4}, KeyCase{"Insert", "\x1b[2~", {0, 0x52}, 4},
        KeyCase{"Delete", "\x1b[3~", {0, 0x53}, 4}, KeyCase{"PageUp", "\x1b[5~", {0, 0x49}, 4},
        KeyCase{"PageDown", "\x1b[6~", {0, 0x51}, 4}, KeyCase{"ShiftUp", "\x1b[1;2A", {0, 0x48}, 6},
        KeyCase{"UnknownIsConsumedWhole", "\x1b[99~y", {0, 0xFF}, 5},
        KeyCase{"CutShortSequence", "\x1b[1", {0, 0xFF}, 3}),
    [](const auto& testCase) { return testCase.param.name; });

// Esc followed at once by a byte that cannot continue a sequence (only '[' and 'O' do): Esc on
// its own, and the byte after it is left for the next key, whatever it is.
struct EscThenKeyCase {
  const char* name;
  std::string bytes;
  std::vector<std::vector<uint16_t>> keys;  // every key, in order
};

class EscThenKey : public ::testing::TestWithParam<EscThenKeyCase> {};

TEST_P(EscThenKey, IsEscAndThenTheNextKey) {
  const EscThenKeyCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
  size_t position = 0;
  std::vector<std::vector<uint16_t>> keys;
  while (position < c.bytes.size() && keys.size() < 8) {
    uint16_t codes[2] = {};
    int count = 0;
    const size_t used = DecodeKey(bytes + position, c.bytes.size() - position, true, codes, &count);
    ASSERT_GT(used, 0u);
    keys.emplace_back(codes, codes + count);
    position += used;
  }
  EXPECT_EQ(keys, c.keys);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EscThenKey,
    ::testing::Values(EscThenKeyCase{"Letter", "\x1bq", {{27}, {'q'}}},
                      EscThenKeyCase{"LetterOfAPrompt", "\x1bY", {{27}, {'Y'}}},
                      EscThenKeyCase{"Digit",
                                     "\x1b"
                                     "5",
                                     {{27}, {'5'}}},
                      EscThenKeyCase{"CtrlC", "\x1b\x03", {{27}, {3}}},
                      EscThenKeyCase{"Return", "\x1b\r", {{27}, {'\r'}}},
                      EscThenKeyCase{"CtrlAt", std::string("\x1b\0", 2), {{27}, {0, 0x03}}},
                      EscThenKeyCase{"HighByte", "\x1b\xe9", {{27}, {0xE9}}},
                      EscThenKeyCase{"EscThenASequence", "\x1b\x1b[A", {{27}, {0, 0x48}}},
                      EscThenKeyCase{
                          "SequenceThenEscThenLetter", "\x1bOP\x1bq", {{0, 0x3B}, {27}, {'q'}}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(KeyDecoder, EscThenALetterNeedsNoMoreBytes) {
  // Decided from the two bytes alone: the key read must not wait for more to come.
  uint16_t codes[2] = {};
  int count = 0;
  const uint8_t bytes[] = {0x1b, 'q'};
  EXPECT_EQ(DecodeKey(bytes, 2, false, codes, &count), 1u);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(codes[0], 27);
}

// A key whose bytes come in several reads: every part before the last is kept whole for more
// (nothing used, no code), and the whole sequence then gives the one key. A part taken for a key of
// its own would show an unknown key and then a stray letter.
struct SplitKeyCase {
  const char* name;
  std::string bytes;
  std::vector<uint16_t> codes;
};

void PrintTo(const SplitKeyCase& c, std::ostream* out) {
  *out << c.name;
}

class SplitKeyTest : public ::testing::TestWithParam<SplitKeyCase> {};

TEST_P(SplitKeyTest, WaitsAtEveryCutAndThenDecodesTheWholeKey) {
  const SplitKeyCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
  for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
    // Only the bytes read so far: nothing of the rest lies behind them.
    const std::vector<uint8_t> part(bytes, bytes + cut);
    uint16_t codes[2] = {};
    int count = 0;
    EXPECT_EQ(DecodeKey(part.data(), part.size(), false, codes, &count), 0u) << "cut at " << cut;
    EXPECT_EQ(count, 0) << "cut at " << cut;
  }
  uint16_t codes[2] = {};
  int count = 0;
  EXPECT_EQ(DecodeKey(bytes, c.bytes.size(), false, codes, &count), c.bytes.size());
  EXPECT_EQ(std::vector<uint16_t>(codes, codes + count), c.codes);
}

INSTANTIATE_TEST_SUITE_P(Keys, SplitKeyTest,
                         ::testing::Values(SplitKeyCase{"F1LinuxConsole", "\x1b[[A", {0, 0x3B}},
                                           SplitKeyCase{"F2LinuxConsole", "\x1b[[B", {0, 0x3C}},
                                           SplitKeyCase{"F3LinuxConsole", "\x1b[[C", {0, 0x3D}},
                                           SplitKeyCase{"F4LinuxConsole", "\x1b[[D", {0, 0x3E}},
                                           SplitKeyCase{"F5LinuxConsole", "\x1b[[E", {0, 0x3F}},
                                           SplitKeyCase{"F1Xterm", "\x1bOP", {0, 0x3B}},
                                           SplitKeyCase{"F12Vt", "\x1b[24~", {0, 0x86}},
                                           SplitKeyCase{"ShiftUp", "\x1b[1;2A", {0, 0x48}}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST(KeyDecoder, WaitsForMoreBytesWhileASequenceMayGoOn) {
  uint16_t codes[2];
  int count = 0;
  const uint8_t esc[] = {0x1b};
  EXPECT_EQ(DecodeKey(esc, 1, false, codes, &count), 0u);
  const uint8_t csi[] = {0x1b, '[', '1'};
  EXPECT_EQ(DecodeKey(csi, 3, false, codes, &count), 0u);
  EXPECT_EQ(count, 0);
}

}  // namespace
