// The decision that both platforms make for each ending request (a signal on Linux, Ctrl+C or
// Ctrl+Break on Windows): held under the write hold, at once the second time, kept for
// the end hook outside the write. Windows programs are checked under Wine only as far as Wine
// delivers console events; this is the same logic, event by event.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ending_requests.h"

namespace {

// One event in the life of a run: a request comes in, the write hold is taken or given back, a
// check point looks for a request that is due, or the program begins to end by one.
enum class Event { kRequest, kTake, kGiveBack, kCheck, kEnding };

// One moment of a story: the event, and what the functions must answer to it.
struct Moment {
  Event event;
  int request;  // kRequest: the request; otherwise what the moment must answer:
                //   kTake: 1 when the hold was taken, 0 when a due request came first;
                //   kGiveBack and kCheck: the request to act on, 0 for none
  EndingDecision expected = EndingDecision::kEndAtOnce;  // kRequest only
};

struct Story {
  const char* name;
  bool hook;
  std::vector<Moment> moments;
};

void PrintTo(const Story& story, std::ostream* out) {
  *out << story.name;
}

constexpr int kTerm = 15;
constexpr int kHup = 1;

class EndingRequestStory : public testing::TestWithParam<Story> {};

TEST_P(EndingRequestStory, EachMomentAsExpected) {
  const Story& story = GetParam();
  EndingRequests requests = {0, 0, story.hook ? 1 : 0, 0, 0};
  int index = 0;
  for (const Moment& moment : story.moments) {
    SCOPED_TRACE("moment " + std::to_string(++index));
    switch (moment.event) {
      case Event::kRequest:
        EXPECT_EQ(moment.expected, TakeEndingRequest(&requests, moment.request));
        break;
      case Event::kTake:
        EXPECT_EQ(moment.request == 1, TakeWriteHold(&requests));
        break;
      case Event::kGiveBack:
        EXPECT_EQ(moment.request, GiveBackWriteHold(&requests));
        break;
      case Event::kCheck:
        EXPECT_EQ(moment.request, DueEndingRequest(requests));
        break;
      case Event::kEnding:
        BeginEnding(&requests);
        break;
    }
  }
}

using E = Event;
using D = EndingDecision;

INSTANTIATE_TEST_SUITE_P(
    Stories, EndingRequestStory,
    testing::Values(
        Story{"OutsideTheWriteWithoutHookEndsAtOnce",
              false,
              {{E::kRequest, kTerm, D::kEndAtOnce}, {E::kCheck, 0}}},
        Story{"HeldDuringTheWriteAndActedOnAtItsEnd",
              false,
              {{E::kTake, 1},
               {E::kRequest, kTerm, D::kHoldAndTell},
               {E::kCheck, 0},  // the pause inside the write does not act on it
               {E::kGiveBack, kTerm}}},
        Story{"SecondRequestDuringTheWriteEndsAtOnce",
              false,
              {{E::kTake, 1},
               {E::kRequest, kTerm, D::kHoldAndTell},
               {E::kRequest, kHup, D::kEndAtOnce}}},
        Story{"WriteWithoutRequestEndsWithNothingToDo",
              true,
              {{E::kTake, 1}, {E::kCheck, 0}, {E::kGiveBack, 0}, {E::kCheck, 0}}},
        Story{"HookKeepsARequestForTheNextCheckPoint",
              true,
              {{E::kCheck, 0}, {E::kRequest, kHup, D::kKeep}, {E::kCheck, kHup}}},
        // With a hook the second request is due at the very next check point, so
        // that the program saves what it holds before it ends.
        Story{"HookSecondRequestIsDueAtTheNextCheckPoint",
              true,
              {{E::kRequest, kHup, D::kKeep}, {E::kRequest, kTerm, D::kKeep}, {E::kCheck, kTerm}}},
        Story{"HookSecondRequestDuringTheWriteIsDueThere",
              true,
              {{E::kTake, 1},
               {E::kRequest, kTerm, D::kHoldAndTell},
               {E::kCheck, 0},
               {E::kRequest, kHup, D::kKeep},
               {E::kCheck, kHup},
               {E::kGiveBack, kHup}}},
        Story{"ARequestWhileEndingEndsAtOnce",
              true,
              {{E::kRequest, kHup, D::kKeep},
               {E::kCheck, kHup},
               {E::kEnding, 0},
               {E::kRequest, kTerm, D::kEndAtOnce}}},
        Story{"KeptRequestStopsTheWriteFromBeginning",
              true,
              {{E::kRequest, kTerm, D::kKeep}, {E::kTake, 0}, {E::kCheck, kTerm}}},
        Story{"HookHeldDuringTheWriteLikeWithout",
              true,
              {{E::kTake, 1},
               {E::kRequest, kTerm, D::kHoldAndTell},
               {E::kCheck, 0},
               {E::kGiveBack, kTerm}}},
        Story{"GiveBackWithoutTakeStillActsOnAKeptRequest",
              true,
              {{E::kRequest, kHup, D::kKeep}, {E::kGiveBack, kHup}}},
        Story{"AfterTheWriteRequestsEndAtOnceAgain",
              false,
              {{E::kTake, 1}, {E::kGiveBack, 0}, {E::kRequest, kTerm, D::kEndAtOnce}}}),
    [](const testing::TestParamInfo<Story>& testCase) { return std::string(testCase.param.name); });

}  // namespace
