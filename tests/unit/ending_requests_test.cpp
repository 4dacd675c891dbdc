// The decision that both platforms make for each ending request (a signal on Linux, Ctrl+C or
// Ctrl+Break on Windows): held under the write hold, at once the second time, kept for
// the end hook outside the write. Windows programs are checked under Wine only as far as Wine
// delivers console events; this is the same logic, step by step.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ending_requests.h"

namespace {

// One event in the life of a run: a request comes in, the write hold is taken or given back, a
// check point looks for a request that is due, or the program begins to end by one.
enum class Event { kRequest, kTake, kGiveBack, kCheck, kEnding };

struct Step {
  Event event;
  int request;  // kRequest: the request; otherwise what the step must answer:
                //   kTake: 1 when the hold was taken, 0 when a due request came first;
                //   kGiveBack and kCheck: the request to act on, 0 for none
  EndingStep expected = EndingStep::kEndAtOnce;  // kRequest only
};

struct Story {
  const char* name;
  bool hook;
  std::vector<Step> steps;
};

void PrintTo(const Story& story, std::ostream* out) {
  *out << story.name;
}

constexpr int kTerm = 15;
constexpr int kHup = 1;

class EndingRequestStory : public testing::TestWithParam<Story> {};

TEST_P(EndingRequestStory, EachStepAsExpected) {
  const Story& story = GetParam();
  EndingRequests requests = {0, 0, story.hook ? 1 : 0, 0, 0};
  int index = 0;
  for (const Step& step : story.steps) {
    SCOPED_TRACE("step " + std::to_string(++index));
    switch (step.event) {
      case Event::kRequest:
        EXPECT_EQ(step.expected, TakeEndingRequest(&requests, step.request));
        break;
      case Event::kTake:
        EXPECT_EQ(step.request == 1, TakeWriteHold(&requests));
        break;
      case Event::kGiveBack:
        EXPECT_EQ(step.request, GiveBackWriteHold(&requests));
        break;
      case Event::kCheck:
        EXPECT_EQ(step.request, DueEndingRequest(requests));
        break;
      case Event::kEnding:
        BeginEnding(&requests);
        break;
    }
  }
}

using E = Event;
using S = EndingStep;

INSTANTIATE_TEST_SUITE_P(
    Stories, EndingRequestStory,
    testing::Values(
        Story{"OutsideTheWriteWithoutHookEndsAtOnce",
              false,
              {{E::kRequest, kTerm, S::kEndAtOnce}, {E::kCheck, 0}}},
        Story{"HeldDuringTheWriteAndActedOnAtItsEnd",
              false,
              {{E::kTake, 1},
               {E::kRequest, kTerm, S::kHoldAndTell},
               {E::kCheck, 0},  // the pause inside the write does not act on it
               {E::kGiveBack, kTerm}}},
        Story{"SecondRequestDuringTheWriteEndsAtOnce",
              false,
              {{E::kTake, 1},
               {E::kRequest, kTerm, S::kHoldAndTell},
               {E::kRequest, kHup, S::kEndAtOnce}}},
        Story{"WriteWithoutRequestEndsWithNothingToDo",
              true,
              {{E::kTake, 1}, {E::kCheck, 0}, {E::kGiveBack, 0}, {E::kCheck, 0}}},
        Story{"HookKeepsARequestForTheNextCheckPoint",
              true,
              {{E::kCheck, 0}, {E::kRequest, kHup, S::kKeep}, {E::kCheck, kHup}}},
        // With a hook the second request is due at the very next check point, so
        // that the program saves what it holds before it ends.
        Story{"HookSecondRequestIsDueAtTheNextCheckPoint",
              true,
              {{E::kRequest, kHup, S::kKeep}, {E::kRequest, kTerm, S::kKeep}, {E::kCheck, kTerm}}},
        Story{"HookSecondRequestDuringTheWriteIsDueThere",
              true,
              {{E::kTake, 1},
               {E::kRequest, kTerm, S::kHoldAndTell},
               {E::kCheck, 0},
               {E::kRequest, kHup, S::kKeep},
               {E::kCheck, kHup},
               {E::kGiveBack, kHup}}},
        Story{"ARequestWhileEndingEndsAtOnce",
              true,
              {{E::kRequest, kHup, S::kKeep},
               {E::kCheck, kHup},
               {E::kEnding, 0},
               {E::kRequest, kTerm, S::kEndAtOnce}}},
        Story{"KeptRequestStopsTheWriteFromBeginning",
              true,
              {{E::kRequest, kTerm, S::kKeep}, {E::kTake, 0}, {E::kCheck, kTerm}}},
        Story{"HookHeldDuringTheWriteLikeWithout",
              true,
              {{E::kTake, 1},
               {E::kRequest, kTerm, S::kHoldAndTell},
               {E::kCheck, 0},
               {E::kGiveBack, kTerm}}},
        Story{"GiveBackWithoutTakeStillActsOnAKeptRequest",
              true,
              {{E::kRequest, kHup, S::kKeep}, {E::kGiveBack, kHup}}},
        Story{"AfterTheWriteRequestsEndAtOnceAgain",
              false,
              {{E::kTake, 1}, {E::kGiveBack, 0}, {E::kRequest, kTerm, S::kEndAtOnce}}}),
    [](const testing::TestParamInfo<Story>& testCase) { return std::string(testCase.param.name); });

}  // namespace
