// How long a libusb call waits, after what the calls before it on the same device did: the full
// time while the recorder answers, a short one once a pipe of it has gone silent.
#include <gtest/gtest.h>

#include <libusb.h>

#include <vector>

#include "link/libusb_steps.h"

namespace {

struct Outcome {
  uint8_t address;  // of a device on bus 1
  uint8_t endpoint;
  int result;
};

struct TimeoutCase {
  const char* name;
  std::vector<Outcome> before;
  uint8_t address;  // the device of the next call
  unsigned timeoutMs;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, ShortOnlyWhileAPipeOfTheSameDeviceIsSilent) {
  const TimeoutCase& c = GetParam();
  LibusbSilence silence = {0, 0, 0};
  for (const Outcome& o : c.before) NoteLibusbResult(&silence, 1, o.address, o.endpoint, o.result);
  EXPECT_EQ(LibusbTimeoutMs(silence, 1, c.address), c.timeoutMs);
}

constexpr int kTimedOut = LIBUSB_ERROR_TIMEOUT;
constexpr unsigned kFull = kLibusbTimeoutMs;
constexpr unsigned kShort = kLibusbSilentTimeoutMs;

INSTANTIATE_TEST_SUITE_P(
    Usb, TimeoutTest,
    ::testing::Values(
        TimeoutCase{"Answering", {{5, 0, 4}, {5, 0x01, 0}}, 5, kFull},
        TimeoutCase{"AfterATimeout", {{5, 0, 4}, {5, 0, kTimedOut}}, 5, kShort},
        TimeoutCase{"TimeoutsGoOn", {{5, 0, kTimedOut}, {5, 0x01, kTimedOut}}, 5, kShort},
        TimeoutCase{"AnsweredAgain", {{5, 0, kTimedOut}, {5, 0, 2}}, 5, kFull},
        TimeoutCase{"StallIsAnAnswer", {{5, 0, kTimedOut}, {5, 0, LIBUSB_ERROR_PIPE}}, 5, kFull},
        TimeoutCase{
            "OtherFailureIsNoAnswer", {{5, 0, kTimedOut}, {5, 0, LIBUSB_ERROR_IO}}, 5, kShort},
        // A hung bulk pipe stays silent while control requests are answered, and the other way.
        TimeoutCase{"BulkPipeSilentControlAnswers", {{5, 0x01, kTimedOut}, {5, 0, 0}}, 5, kShort},
        TimeoutCase{"ControlSilentBulkAnswers", {{5, 0, kTimedOut}, {5, 0x82, 0}}, 5, kShort},
        TimeoutCase{"BothBulkPipesSilentOneAnswers",
                    {{5, 0x01, kTimedOut}, {5, 0x82, kTimedOut}, {5, 0x01, 0}},
                    5,
                    kShort},
        TimeoutCase{"InAndOutAreDistinctPipes", {{5, 0x82, kTimedOut}, {5, 0x02, 0}}, 5, kShort},
        // After a restart the recorder is a new device at another address.
        TimeoutCase{"RecorderBackAtANewAddress", {{5, 0, kTimedOut}}, 6, kFull}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
