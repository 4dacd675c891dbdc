// What becomes of a request to end the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT on Linux;
// Ctrl+C and Ctrl+Break on Windows). While the recorder is being written the first request is
// held until the step is done; a second one ends the program at once. A program that must save
// something before it ends (an end hook) has requests outside that phase kept for its next check
// point, where normal code can run. Both platforms decide with these functions; the Linux signal
// handler calls them, so they only read and write the plain fields.
#pragma once

#include <csignal>

struct EndingRequests {
  volatile std::sig_atomic_t holding;       // 1 while the recorder is being written
  volatile std::sig_atomic_t pending;       // the request held or waiting; 0 when none
  volatile std::sig_atomic_t keepForCheck;  // 1 when an end hook is registered
};

enum class EndingStep {
  kEndAtOnce,    // end the program now by this request, without the hook
  kHoldAndTell,  // the first request while the recorder is written: say so once, act at release
  kKeep,         // acted on at the next check point
};

// A request has come in.
inline EndingStep TakeEndingRequest(EndingRequests* requests, int request) {
  if (requests->pending != 0) return EndingStep::kEndAtOnce;  // the same wish again: now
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
  return requests->pending;
}
