#include "sim/sim_options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/byte_order.h"
#include "protocol/command_set.h"
#include "sim/hex_text.h"
#include "sim/sim_images.h"

namespace {

// The latest arrival that --plug-after-ms takes: a day.
constexpr unsigned long kMaxPlugAfterMs = 24UL * 60 * 60 * 1000;
// The slowest exchange that --exchange-ms takes: a second.
constexpr unsigned long kMaxExchangeMs = 1000;
// The option that the other options of the second recorder need.
constexpr char kSecondRecorderAt[] = "--second-recorder-at";

// Decimal, or hexadecimal after "0x"; a leading zero does not make it octal.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

// --- How a text is applied to a recorder: false when the option does not take it -------------

bool SetBootLoader(const std::string& text, SimRecorder* r) {
  bool present = false;
  uint16_t version = 0;
  if (!ParseVersionOption(text, &present, &version)) return false;
  r->device.bootLoaderAnswers = present;
  r->device.bootLoaderVersion = version;
  return true;
}

bool SetFirmware(const std::string& text, SimRecorder* r) {
  bool present = false;
  uint16_t version = 0;
  if (!ParseVersionOption(text, &present, &version)) return false;
  SetSimFirmware(r, present, version);
  return true;
}

bool SetSerial(const std::string& text, SimRecorder* r) {
  if (text.size() > static_cast<size_t>(kSerialNumberSize) || text.find('\0') != std::string::npos)
    return false;
  SetSimSerial(r, text.c_str());
  return true;
}

// Min to Max, into a field of a part of the recorder.
template <auto Part, auto Field, unsigned long Min, unsigned long Max>
bool SetNumber(const std::string& text, SimRecorder* r) {
  unsigned long number = 0;
  if (!ParseNumber(text, Max, &number) || number < Min) return false;
  (r->*Part).*Field = static_cast<std::remove_reference_t<decltype((r->*Part).*Field)>>(number);
  return true;
}

// A reply's bytes in order, two hex digits each.
template <auto Field>
bool SetReply(const std::string& text, SimRecorder* r) {
  return FromHex(text, r->device.*Field, sizeof(r->device.*Field));
}

bool ParseSlot(const std::string& text, unsigned long* slot) {
  return ParseNumber(text, kSimSlotCount - 1, slot);
}

bool PlaceRecorder(const std::string& text, SimRecorder* bus) {
  unsigned long slot = 0;
  if (!ParseSlot(text, &slot)) return false;
  for (SimSlot& each : bus->bus.slots) each = SimSlot::kEmpty;
  bus->bus.recorderSlot = static_cast<int>(slot);
  bus->bus.slots[slot] = SimSlot::kRecorder;
  return true;
}

// The recorder keeps its slot when another device is put there too.
bool PlaceOtherDevice(const std::string& text, SimRecorder* bus) {
  unsigned long slot = 0;
  if (!ParseSlot(text, &slot)) return false;
  if (static_cast<int>(slot) != bus->bus.recorderSlot) bus->bus.slots[slot] = SimSlot::kOtherDevice;
  return true;
}

// Only on a slot of its own.
bool PlaceSecondRecorder(const std::string& text, SimRecorder* bus) {
  unsigned long slot = 0;
  if (!ParseSlot(text, &slot) || bus->bus.slots[slot] != SimSlot::kEmpty) return false;
  AddSimSecondRecorder(bus, static_cast<int>(slot), 0);
  return true;
}

bool SetSecondArrival(const std::string& text, SimRecorder* bus) {
  unsigned long after = 0;
  if (!ParseNumber(text, UINT32_MAX, &after) || after == 0) return false;
  bus->bus.secondArrivesAfter = static_cast<uint32_t>(after);
  bus->bus.second->presence.plugged = false;
  return true;
}

bool SetPlugAfter(const std::string& text, SimRecorder* r) {
  unsigned long ms = 0;
  if (text == "never") {
    r->presence.plugAtMs = kSimNever;
  } else if (ParseNumber(text, kMaxPlugAfterMs, &ms)) {
    r->presence.plugAtMs = Host().nowMs() + ms;
  } else {
    return false;
  }
  r->presence.plugged = false;
  return true;
}

bool AddFailRule(const std::string& text, SimRecorder* r) {
  const size_t colon = text.find(':');
  unsigned long code = 0;
  unsigned long nth = 0;
  const bool codeOk = ParseNumber(text.substr(0, colon), UINT8_MAX, &code);
  const bool nthOk = colon == std::string::npos ||
                     (ParseNumber(text.substr(colon + 1), UINT32_MAX, &nth) && nth > 0);
  if (!codeOk || !nthOk) return false;
  r->faults.failRules.push_back({static_cast<uint8_t>(code), static_cast<uint32_t>(nth)});
  return true;
}

// --- What the command line gave --------------------------------------------------------------

std::vector<std::string> TextsOf(const std::string& value) {
  if (value.empty()) return {};  // not given: the recorder's default
  return {value};
}
std::vector<std::string> TextsOf(const std::vector<std::string>& values) {
  return values;
}
std::vector<std::string> TextsOf(int value) {
  if (value < 0) return {};  // none
  return {std::to_string(value)};
}
std::vector<std::string> TextsOf(unsigned value) {
  return {std::to_string(value)};
}
std::vector<std::string> TextsOf(const std::vector<int>& values) {
  std::vector<std::string> texts;
  for (int value : values) texts.push_back(std::to_string(value));
  return texts;
}

template <auto Field>
std::vector<std::string> Given(const SimOptions& options) {
  return TextsOf(options.*Field);
}

// An empty text is a value too, and one that is refused.
template <auto Field>
std::vector<std::string> Always(const SimOptions& options) {
  return {options.*Field};
}

// --- The options -----------------------------------------------------------------------------

// When an option is applied. Faults are told in this order: the recorder's identity, where the
// devices sit, the second recorder's place and identity, then how the recorder behaves.
enum class Stage : uint8_t {
  kIdentity,
  kPlacement,
  kSecondPlacement,
  kSecondIdentity,
  kBehaviour,
  kProgram,  // read by the program itself, not by the model
};

struct SimOptionRow;
using BindOption = CLI::Option* (*)(CLI::App& app, SimOptions* options, const SimOptionRow& row);
using OptionTexts = std::vector<std::string> (*)(const SimOptions& options);
using ApplyText = bool (*)(const std::string& text, SimRecorder* recorder);

struct SimOptionRow {
  const char* name;
  const char* help;
  // How the command line reads the option's value into SimOptions, and what it checks itself.
  BindOption bind;
  // Only with --second-recorder-at, and then applied.
  bool needsSecond;
  Stage stage;
  // Each text given is applied in turn to the recorder (the second one's at kSecondIdentity).
  OptionTexts texts;
  ApplyText apply;
  // Said after "NAME: " when apply does not take a text; "%s" stands for the text.
  const char* refusal;
};

template <auto Field>
CLI::Option* Bind(CLI::App& app, SimOptions* options, const SimOptionRow& row) {
  return app.add_option(row.name, options->*Field, row.help);
}

template <auto Field>
CLI::Option* BindSlot(CLI::App& app, SimOptions* options, const SimOptionRow& row) {
  return Bind<Field>(app, options, row)->check(CLI::Range(0, kSimSlotCount - 1));
}

constexpr char kVersionRefusal[] = "expected MAJOR.MINOR (each 0 to 255) or none, not '%s'";
constexpr char kSerialRefusal[] = "at most 21 characters";
constexpr char kSlotRefusal[] = "expected a slot from 0 to 9, not '%s'";
constexpr char kCountRefusal[] = "expected a count, not '%s'";

using O = SimOptions;
using R = SimRecorder;

// In the order of the help text.
const SimOptionRow kSimOptionRows[] = {
    {"--boot-loader", "Boot-loader version the recorder reports: MAJOR.MINOR or none (default 1.0)",
     Bind<&O::bootLoader>, false, Stage::kIdentity, Always<&O::bootLoader>, SetBootLoader,
     kVersionRefusal},
    {"--firmware", "Firmware version the recorder reports: MAJOR.MINOR or none (default 1.3)",
     Bind<&O::firmware>, false, Stage::kIdentity, Always<&O::firmware>, SetFirmware,
     kVersionRefusal},
    {"--serial", "Serial number, up to 21 characters", Bind<&O::serial>, false, Stage::kIdentity,
     Always<&O::serial>, SetSerial, kSerialRefusal},
    {"--slot", "Slot that the recorder takes, 0 to 9", BindSlot<&O::slot>, false, Stage::kPlacement,
     Given<&O::slot>, PlaceRecorder, kSlotRefusal},
    {"--other-device-at", "A device with other ids at slot N", BindSlot<&O::otherDevices>, false,
     Stage::kPlacement, Given<&O::otherDevices>, PlaceOtherDevice, kSlotRefusal},
    {"--plug-after-ms", "The recorder arrives after MS milliseconds, or never",
     Bind<&O::plugAfterMs>, false, Stage::kBehaviour, Given<&O::plugAfterMs>, SetPlugAfter,
     "expected milliseconds or never, not '%s'"},
    {"--fail", "CODE[:N]: the N-th vendor request with CODE fails (every one without :N)",
     Bind<&O::fails>, false, Stage::kBehaviour, Given<&O::fails>, AddFailRule,
     "expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from 1), not '%s'"},
    {"--state", "Read the recorder from FILE and write it back", Bind<&O::stateFile>, false,
     Stage::kProgram, nullptr, nullptr, nullptr},
    {"--images", "Take FWC, BRC and BRC20 from DIR", Bind<&O::imagesDir>, false, Stage::kProgram,
     nullptr, nullptr, nullptr},
    {"--report", "Write the recorder and every exchange as JSON", Bind<&O::reportFile>, false,
     Stage::kProgram, nullptr, nullptr, nullptr},
    {"--restart-absent-polls", "Presence tests a restarting recorder stays away (default 3)",
     Bind<&O::restartAbsentPolls>, false, Stage::kPlacement, Given<&O::restartAbsentPolls>,
     SetNumber<&R::presence, &SimPresence::restartAbsentOpens, 0, UINT32_MAX>, kCountRefusal},
    {"--restart-linger-polls",
     "Presence tests a restarting recorder stays on the bus before it leaves (default 0)",
     Bind<&O::restartLingerPolls>, false, Stage::kBehaviour, Given<&O::restartLingerPolls>,
     SetNumber<&R::presence, &SimPresence::restartLingerOpens, 0, UINT32_MAX>, kCountRefusal},
    {"--exchange-ms",
     "Each request and transfer takes MS milliseconds, as on a slow bus (default 0)",
     Bind<&O::exchangeMs>, false, Stage::kBehaviour, Given<&O::exchangeMs>,
     SetNumber<&R::bus, &SimBus::exchangeMs, 0, kMaxExchangeMs>,
     "expected 0 to 1000 milliseconds, not '%s'"},
    {"--no-restart",
     "N: the N-th restart of the run does not happen; the recorder stays on the bus",
     Bind<&O::noRestart>, false, Stage::kBehaviour, Given<&O::noRestart>,
     SetNumber<&R::faults, &SimFaultPlan::noRestartAt, 1, UINT32_MAX>,
     "expected N from 1 (the N-th restart), not '%s'"},
    {"--erase-status", "Status byte that StorageGetStatus reports after an erase (default 0)",
     Bind<&O::eraseStatus>, false, Stage::kBehaviour, Given<&O::eraseStatus>,
     SetNumber<&R::device, &SimDevice::eraseStatusReply, 0, UINT8_MAX>,
     "expected 0 to 255, not '%s'"},
    {"--erase-page-reply", "The 2 bytes EraseCodePage replies, as 4 hex digits (default 0000)",
     Bind<&O::erasePageReply>, false, Stage::kBehaviour, Given<&O::erasePageReply>,
     SetReply<&SimDevice::erasePageReply>,
     "expected 4 hex digits (the reply's bytes in order), not '%s'"},
    {"--load-done-reply",
     "The 4 bytes FirmwareLoadDone replies, as 8 hex digits (default 00000000)",
     Bind<&O::loadDoneReply>, false, Stage::kBehaviour, Given<&O::loadDoneReply>,
     SetReply<&SimDevice::loadDoneReply>,
     "expected 8 hex digits (the reply's bytes in order), not '%s'"},
    {"--post-update-reply",
     "The 4 bytes PostUpdateRequest replies, as 8 hex digits (default 01000000)",
     Bind<&O::postUpdateReply>, false, Stage::kBehaviour, Given<&O::postUpdateReply>,
     SetReply<&SimDevice::postUpdateReply>,
     "expected 8 hex digits (the reply's bytes in order), not '%s'"},
    {kSecondRecorderAt,
     "A second recorder at slot N, 0 to 9 (boot loader 2.1, firmware 1.3, serial SECOND0001 "
     "unless told otherwise)",
     BindSlot<&O::secondSlot>, false, Stage::kSecondPlacement, Given<&O::secondSlot>,
     PlaceSecondRecorder, "slot %s is taken by another device"},
    {"--second-boot-loader",
     "The second recorder's boot-loader version: MAJOR.MINOR or none (default 2.1)",
     Bind<&O::secondBootLoader>, true, Stage::kSecondIdentity, Always<&O::secondBootLoader>,
     SetBootLoader, kVersionRefusal},
    {"--second-firmware",
     "The second recorder's firmware version: MAJOR.MINOR or none (default 1.3)",
     Bind<&O::secondFirmware>, true, Stage::kSecondIdentity, Always<&O::secondFirmware>,
     SetFirmware, kVersionRefusal},
    {"--second-serial",
     "The second recorder's serial number, up to 21 characters (default SECOND0001)",
     Bind<&O::secondSerial>, true, Stage::kSecondIdentity, Always<&O::secondSerial>, SetSerial,
     kSerialRefusal},
    {"--second-arrives-after",
     "N: the second recorder is absent at start and arrives right after the N-th exchange of "
     "the run",
     Bind<&O::secondArrivesAfter>, true, Stage::kSecondPlacement, Given<&O::secondArrivesAfter>,
     SetSecondArrival, "expected N from 1 (the N-th exchange of the run), not '%s'"},
};

std::string Refusal(const SimOptionRow& row, const std::string& text) {
  std::string message = std::string(row.name) + ": " + row.refusal;
  const size_t mark = message.find("%s");
  if (mark != std::string::npos) message.replace(mark, 2, text);
  return message;
}

bool ApplyRow(const SimOptionRow& row, const SimOptions& options, SimRecorder* bus,
              std::string* error) {
  if (row.needsSecond && bus->bus.second == nullptr) return true;
  SimRecorder* target = row.stage == Stage::kSecondIdentity ? bus->bus.second.get() : bus;
  for (const std::string& text : row.texts(options)) {
    if (!row.apply(text, target)) {
      *error = Refusal(row, text);
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseVersionOption(const std::string& text, bool* present, uint16_t* version) {
  if (text == "none") {
    *present = false;
    *version = 0;
    return true;
  }
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return false;
  const std::string major = text.substr(0, dot);
  const std::string minor = text.substr(dot + 1);
  for (char c : major + minor)
    if (c < '0' || c > '9') return false;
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

bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode) {
  CLI::App app{"The firmware updater, run against a simulated recorder."};
  CLI::Option* second = nullptr;
  for (const SimOptionRow& row : kSimOptionRows) {
    CLI::Option* option = row.bind(app, options, row);
    if (row.needsSecond) option->needs(second);
    if (std::strcmp(row.name, kSecondRecorderAt) == 0) second = option;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    std::printf("%s", app.help().c_str());
    *exitEarly = true;
    *exitCode = 0;
    return true;
  } catch (const CLI::ParseError& parseError) {
    *error = parseError.what();
    return false;
  } catch (const std::exception& other) {
    *error = other.what();
    return false;
  }
  *exitEarly = false;
  return true;
}

bool ConfigureSimRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error) {
  for (Stage stage : {Stage::kIdentity, Stage::kPlacement, Stage::kSecondPlacement,
                      Stage::kSecondIdentity, Stage::kBehaviour}) {
    for (const SimOptionRow& row : kSimOptionRows) {
      if (row.stage == stage && !ApplyRow(row, options, recorder, error)) return false;
    }
  }
  // The model confirms only the boot loader that the updater's own images give; it reads them as
  // the updater will.
  return GiveSimModelTheImages(options.imagesDir, error);
}
