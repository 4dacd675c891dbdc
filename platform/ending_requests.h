// What becomes of an ending request, a request to end the program (on Linux every catchable
// signal whose default action ends the process: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGALRM, SIGXCPU, the real-time signals and the like; Ctrl+C and Ctrl+Break on Windows). Under
// the write hold (while the recorder is written) the first request waits until the step is done;
// a second one ends the program at once.
// A program that must save something before it ends (an end hook) has requests outside the hold,
// and a second request under it, kept for its next check point, where normal code can run: it
// checks before every exchange, so that is at once as well, and what it saves is never lost with
// the process. A request that comes while the program is already ending by one ends it at once.
// Both platforms decide with these functions; the Linux signal handler calls them, so they only
// read and write the plain fields.
#pragma once

#include <csignal>

struct EndingRequests {
  volatile std::sig_atomic_t writeHeld;     // 1 while the write hold is taken
  volatile std::sig_atomic_t pending;       // the request held or waiting; 0 when none
  volatile std::sig_atomic_t keepForCheck;  // 1 when an end hook is registered
  volatile std::sig_atomic_t endNow;  // a second request for the next check point, held or not
  volatile std::sig_atomic_t ending;  // 1 once the program is ending by a request
};

// What is done with a request that has just come in.
enum class EndingDecision {
  kEndAtOnce,    // end the program now by this request, without the hook
  kHoldAndTell,  // the first request under the write hold: say so once, act when it is given back
  kKeep,         // acted on at the next check point
};

// A request has come in.
inline EndingDecision TakeEndingRequest(EndingRequests* requests, int request) {
  if (requests->ending != 0) return EndingDecision::kEndAtOnce;
  if (requests->pending != 0) {  // the same wish again: now
    if (requests->keepForCheck == 0) return EndingDecision::kEndAtOnce;
    requests->endNow = request;
    return EndingDecision::kKeep;
  }
  if (requests->writeHeld != 0) {
    requests->pending = request;
    return EndingDecision::kHoldAndTell;
  }
  if (requests->keepForCheck != 0) {
    requests->pending = request;
    return EndingDecision::kKeep;
  }
  return EndingDecision::kEndAtOnce;
}

// The request to act on at a check point outside the write hold; 0 when none.
inline int DueEndingRequest(const EndingRequests& requests) {
  if (requests.endNow != 0) return requests.endNow;
  return requests.writeHeld != 0 ? 0 : requests.pending;
}

// The write hold is taken; false when a request is due first (the caller acts on it, and the
// recorder is never touched).
inline bool TakeWriteHold(EndingRequests* requests) {
  if (DueEndingRequest(*requests) != 0) return false;
  requests->writeHeld = 1;
  return true;
}

// The write hold is given back; returns the held request to act on now, 0 when none came.
inline int GiveBackWriteHold(EndingRequests* requests) {
  requests->writeHeld = 0;
  return DueEndingRequest(*requests);
}

// The program begins to end by a request: any further one ends it at once.
inline void BeginEnding(EndingRequests* requests) {
  requests->ending = 1;
}
