// What becomes of a request to end the program (on Linux every catchable signal whose default
// action ends the process: SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the
// real-time signals and the like; Ctrl+C and Ctrl+Break on Windows). While the recorder is being
// written the first request is held until the step is done; a second one ends the program at once.
// A program that must save something before it ends (an end hook) has requests outside that phase,
// and a second request inside it, kept for its next check point, where normal code can run: it
// checks before every exchange, so that is at once as well, and what it saves is never lost with
// the process. A request that comes while the program is already ending by one ends it at once.
// Both platforms decide with these functions; the Linux signal handler calls them, so they only
// read and write the plain fields.
#pragma once

#include <csignal>

struct EndingRequests {
  volatile std::sig_atomic_t holding;       // 1 while the recorder is being written
  volatile std::sig_atomic_t pending;       // the request held or waiting; 0 when none
  volatile std::sig_atomic_t keepForCheck;  // 1 when an end hook is registered
  volatile std::sig_atomic_t endNow;  // a second request for the next check point, held or not
  volatile std::sig_atomic_t ending;  // 1 once the program is ending by a request
};

enum class EndingStep {
  kEndAtOnce,    // end the program now by this request, without the hook
  kHoldAndTell,  // the first request while the recorder is written: say so once, act at release
  kKeep,         // acted on at the next check point
};

// A request has come in.
inline EndingStep TakeEndingRequest(EndingRequests* requests, int request) {
  if (requests->ending != 0) return EndingStep::kEndAtOnce;
  if (requests->pending != 0) {  // the same wish again: now
    if (requests->keepForCheck == 0) return EndingStep::kEndAtOnce;
    requests->endNow = request;
    return EndingStep::kKeep;
  }
  if (requests->holding != 0) {
    requests->pending = request;
    return EndingStep::kHoldAndTell;
  }
  if (requests->keepForCheck != 0) {
    requests->pending = request;
    return EndingStep::kKeep;
  }
  return EndingStep::kEndAtOnce;
}

// The request to act on at a check point outside the phase; 0 when none.
inline int DueEndingRequest(const EndingRequests& requests) {
  if (requests.endNow != 0) return requests.endNow;
  return requests.holding != 0 ? 0 : requests.pending;
}

// The phase begins; false when a request is due first (the caller acts on it, and the recorder
// is never touched).
inline bool BeginHolding(EndingRequests* requests) {
  if (DueEndingRequest(*requests) != 0) return false;
  requests->holding = 1;
  return true;
}

// The phase ends; returns the held request to act on now, 0 when none came.
inline int EndHolding(EndingRequests* requests) {
  requests->holding = 0;
  return DueEndingRequest(*requests);
}

// The program begins to end by a request: any further one ends it at once.
inline void BeginEnding(EndingRequests* requests) {
  requests->ending = 1;
}
