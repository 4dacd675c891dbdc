/*
 * Converts option texts into the simulator's values, and each parser writes its outputs only once
 * the whole text has been accepted. Numbers go through ParseSimNumber, which takes decimal or
 * 0x-prefixed hexadecimal. Versions become the recorder's little-endian word.
 */
#include "sim/sim_option_values.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "sim/hex_text.h"

bool ParseVersionOption(const std::string& text, bool* present, uint16_t* version) {
  if (text == "none") {
    *present = false;
    *version = 0;
    return true;
  }
  const size_t dot = text.find('.');
  // Each side of the dot must be nonempty, so ".5", "1." and "1" are refused. "1.2.3" fails the
  // digit check below.
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return false;
  const std::string major = text.substr(0, dot);
  const std::string minor = text.substr(dot + 1);
  for (char c : major + minor)
    if (c < '0' || c > '9') return false;
  // Three digits at most keep stoul from throwing on huge inputs before the 255 check. "007.1"
  // still passes as 7.1.
  if (major.size() > 3 || minor.size() > 3) return false;
  const unsigned long high = std::stoul(major);
  const unsigned long low = std::stoul(minor);
  if (high > UINT8_MAX || low > UINT8_MAX) return false;
  *present = true;
  // The version word as the recorder sends it: the minor version first.
  const uint8_t bytes[sizeof(VersionWord)] = {static_cast<uint8_t>(low),
                                              static_cast<uint8_t>(high)};
  *version = ReadLittleEndian16(bytes);
  return true;
}

bool ParseSimNumber(const std::string& text, unsigned long max, unsigned long* value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Requiring a digit first refuses a sign or leading space that strtoul would accept, such as
  // "-1" or " 5".
  if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  // The whole text must be consumed, so "12ms" is refused, and errno catches values beyond
  // unsigned long.
  if (errno != 0 || *end != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseSimVersion(const std::string& text, SimVersion* version) {
  return ParseVersionOption(text, &version->present, &version->word);
}

bool ParseSimSerial(const std::string& text, std::string* serial) {
  if (text.size() > static_cast<size_t>(kSerialNumberSize) || text.find('\0') != std::string::npos)
    return false;
  *serial = text;
  return true;
}

bool ParseSimArrival(const std::string& text, SimArrival* arrival) {
  unsigned long ms = 0;
  if (text != "never" && !ParseSimNumber(text, kSimMaxPlugAfterMs, &ms)) return false;
  *arrival = {true, text == "never", static_cast<uint32_t>(ms)};
  return true;
}

bool ParseSimFailRule(const std::string& text, SimFailRule* rule) {
  const size_t colon = text.find(':');
  unsigned long code = 0;
  unsigned long nth = 0;
  const bool codeOk = ParseSimNumber(text.substr(0, colon), UINT8_MAX, &code);
  // An N of 0 is refused, since nth 0 means every request. "0x26:3" gives code 38 and nth 3, and
  // "0x26" alone gives nth 0.
  const bool nthOk = colon == std::string::npos ||
                     (ParseSimNumber(text.substr(colon + 1), UINT32_MAX, &nth) && nth > 0);
  if (!codeOk || !nthOk) return false;
  *rule = {static_cast<uint8_t>(code), static_cast<uint32_t>(nth)};
  return true;
}

bool ParseSimReply(const std::string& text, SimReplyBytes* reply) {
  SimReplyBytes read{};
  const size_t size = text.size() / 2;
  // Each byte takes two digits, so "0100" gives 2 bytes, and anything beyond the buffer's size is
  // refused.
  if (size == 0 || size > sizeof(read.bytes) || !FromHex(text, read.bytes, size)) return false;
  read.size = static_cast<uint8_t>(size);
  *reply = read;
  return true;
}
