// The kinds of value that vkupdate-sim's options take, each read from its text as the user writes
// it by one function that both checks the text and converts it. Numbers are decimal, or
// hexadecimal after "0x"; a leading zero does not make them octal.
#pragma once

#include <cstdint>
#include <string>

#include "sim/recorder.h"

// A version that a recorder reports, or none: it refuses the query.
struct SimVersion {
  bool present;
  uint16_t word;  // as the recorder sends it: the minor version in the low byte
};

// When the recorder arrives: there from the start, some milliseconds after it, or never.
struct SimArrival {
  bool late;  // absent at start
  bool never;
  uint32_t afterMs;
};

// The bytes of a reply, in order; none given: the recorder's own.
struct SimReplyBytes {
  uint8_t size;  // 0: not given
  uint8_t bytes[kSimLoadReplySize];
};

// The latest arrival that --plug-after-ms takes: a day.
inline constexpr unsigned long kSimMaxPlugAfterMs = 24UL * 60 * 60 * 1000;

// Each is false, and leaves the value as it was, when the text is not a value of its kind.
bool ParseSimNumber(const std::string& text, unsigned long max, unsigned long* value);
// "MAJOR.MINOR" (decimal parts 0 to 255) or "none".
bool ParseVersionOption(const std::string& text, bool* present, uint16_t* version);
bool ParseSimVersion(const std::string& text, SimVersion* version);
// At most 21 characters: the recorder's field, which ends with a zero byte only when shorter.
bool ParseSimSerial(const std::string& text, std::string* serial);
// Milliseconds up to a day, or "never".
bool ParseSimArrival(const std::string& text, SimArrival* arrival);
// CODE[:N], CODE 0 to 255, N from 1; without N every request of that code fails.
bool ParseSimFailRule(const std::string& text, SimFailRule* rule);
// Two hex digits a byte, in order, up to 4 bytes; which length an option takes is its own check.
bool ParseSimReply(const std::string& text, SimReplyBytes* reply);
