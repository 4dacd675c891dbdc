#include "sim/sim_options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>

#include "sim/sim_images.h"

namespace {

// The slowest exchange that --exchange-ms takes: a second.
constexpr unsigned long kMaxExchangeMs = 1000;

// --- The checks, said in the words the options have always used ------------------------------

// "%s" in refusal stands for the text given.
std::string Refusal(const char* refusal, const std::string& text) {
  std::string message = refusal;
  const size_t mark = message.find("%s");
  if (mark != std::string::npos) message.replace(mark, 2, text);
  return message;
}

// A check with no words of its own in the help, beside the option's type name.
const char kNoDescription[] = "";

// Whether an empty value stands for the option's default, as if the option were not given. CLI11
// then sets the value to its type's zero, which says just that for these values.
enum class Empty : bool { kRefused, kDefault };

// Refuses a text that parse does not take. CLI11 puts the option's name before the refusal.
template <typename T>
CLI::Validator Taking(bool (*parse)(const std::string&, T*), const char* refusal,
                      Empty empty = Empty::kRefused) {
  return CLI::Validator(
      [parse, refusal, empty](std::string& text) {
        T value{};
        if (text.empty() && empty == Empty::kDefault) return std::string();
        return parse(text, &value) ? std::string() : Refusal(refusal, text);
      },
      kNoDescription, kNoDescription);
}

// A reply of exactly size bytes; empty: the recorder's own.
CLI::Validator TakingReply(size_t size, const char* refusal) {
  return CLI::Validator(
      [size, refusal](std::string& text) {
        SimReplyBytes reply{};
        if (text.empty()) return std::string();
        return ParseSimReply(text, &reply) && reply.size == size ? std::string()
                                                                 : Refusal(refusal, text);
      },
      kNoDescription, kNoDescription);
}

constexpr char kVersionRefusal[] = "expected MAJOR.MINOR (each 0 to 255) or none, not '%s'";
constexpr char kSerialRefusal[] = "at most 21 characters";
constexpr char kCountRefusal[] = "expected a count, not '%s'";
constexpr char kReply4Refusal[] = "expected 4 hex digits (the reply's bytes in order), not '%s'";
constexpr char kReply8Refusal[] = "expected 8 hex digits (the reply's bytes in order), not '%s'";

// A number from min to max into a field, decimal or hexadecimal after "0x": checked and written in
// decimal before CLI11 converts it, since CLI11 alone would read a leading zero as octal. An empty
// value is the option's default (0). When the value is missing at the end of the line CLI11 names
// its type: TEXT, as it always has.
template <typename T>
CLI::Option* AddNumber(CLI::App& app, const char* name, T* field, unsigned long min,
                       unsigned long max, const char* refusal, const char* help) {
  CLI::Validator number(
      [min, max, refusal](std::string& text) {
        unsigned long value = 0;
        if (text.empty()) return std::string();
        if (!ParseSimNumber(text, max, &value) || value < min) return Refusal(refusal, text);
        text = std::to_string(value);
        return std::string();
      },
      kNoDescription, kNoDescription);
  return app.add_option(name, *field, help)->transform(number)->type_name("TEXT");
}

// Names the value in the help by what it is, with "..." for an option that takes several and
// what the option needs, as CLI11 shows them.
CLI::Option* ShowValueAs(CLI::Option* option, std::string label) {
  if (option->get_expected_max() > 1) label += " ...";
  for (const CLI::Option* needed : option->get_needs()) label += " Needs: " + needed->get_name();
  return option->option_text(label);
}

// An identity option of the recorder or of a second one.
CLI::Option* AddVersion(CLI::App& app, const char* name, SimVersion* field, const char* help) {
  return app.add_option(name, *field, help)->check(Taking(ParseSimVersion, kVersionRefusal));
}
CLI::Option* AddSerial(CLI::App& app, const char* name, std::string* field, const char* help) {
  return app.add_option(name, *field, help)->check(Taking(ParseSimSerial, kSerialRefusal));
}

// --- The options, declared in the order that their values are checked: the recorder, the bus, a
// second recorder, how the recorder behaves. A value that is refused is the first one in that
// order; whether a second recorder fits on the bus is seen when the model is set up.

void AddRecorderOptions(CLI::App& app, SimOptions* options) {
  const char* group = "The recorder";
  ShowValueAs(AddVersion(app, "--boot-loader", &options->bootLoader,
                         "Boot-loader version the recorder reports: MAJOR.MINOR or none "
                         "(default 1.0)")
                  ->group(group),
              "VERSION");
  ShowValueAs(AddVersion(app, "--firmware", &options->firmware,
                         "Firmware version the recorder reports: MAJOR.MINOR or none (default 1.3)")
                  ->group(group),
              "VERSION");
  ShowValueAs(AddSerial(app, "--serial", &options->serial, "Serial number, up to 21 characters")
                  ->group(group),
              "TEXT");
}

void AddBusOptions(CLI::App& app, SimOptions* options) {
  const char* group = "The bus";
  const CLI::Range slots(0, kSimSlotCount - 1);
  ShowValueAs(app.add_option("--slot", options->slot, "Slot that the recorder takes, 0 to 9")
                  ->check(slots)
                  ->group(group),
              "SLOT");
  ShowValueAs(app.add_option("--other-device-at", options->otherDevices,
                             "A device with other ids at slot N")
                  ->check(slots)
                  ->group(group),
              "SLOT");
  ShowValueAs(app.add_option("--restart-absent-polls", options->restartAbsentPolls,
                             "Presence tests a restarting recorder stays away (default 3)")
                  ->group(group),
              "N");
}

void AddSecondRecorderOptions(CLI::App& app, SimOptions* options) {
  const char* group = "A second recorder";
  CLI::Option* second =
      app.add_option("--second-recorder-at", options->secondSlot,
                     "A second recorder at slot N, 0 to 9 (boot loader 2.1, firmware 1.3, serial "
                     "SECOND0001 unless told otherwise)")
          ->check(CLI::Range(0, kSimSlotCount - 1))
          ->group(group);
  ShowValueAs(second, "SLOT");
  ShowValueAs(AddNumber(app, "--second-arrives-after", &options->secondArrivesAfter, 1, UINT32_MAX,
                        "expected N from 1 (the N-th exchange of the run), not '%s'",
                        "N: the second recorder is absent at start and arrives right after the "
                        "N-th exchange of the run")
                  ->needs(second)
                  ->group(group),
              "N");
  ShowValueAs(AddVersion(app, "--second-boot-loader", &options->secondBootLoader,
                         "The second recorder's boot-loader version: MAJOR.MINOR or none "
                         "(default 2.1)")
                  ->needs(second)
                  ->group(group),
              "VERSION");
  ShowValueAs(AddVersion(app, "--second-firmware", &options->secondFirmware,
                         "The second recorder's firmware version: MAJOR.MINOR or none "
                         "(default 1.3)")
                  ->needs(second)
                  ->group(group),
              "VERSION");
  ShowValueAs(AddSerial(app, "--second-serial", &options->secondSerial,
                        "The second recorder's serial number, up to 21 characters (default "
                        "SECOND0001)")
                  ->needs(second)
                  ->group(group),
              "TEXT");
}

void AddBehaviourOptions(CLI::App& app, SimOptions* options) {
  const char* group = "How the recorder behaves";
  ShowValueAs(app.add_option("--plug-after-ms", options->arrival,
                             "The recorder arrives after MS milliseconds, or never")
                  ->check(Taking(ParseSimArrival, "expected milliseconds or never, not '%s'",
                                 Empty::kDefault))
                  ->group(group),
              "MS|never");
  ShowValueAs(
      app.add_option("--fail", options->fails,
                     "CODE[:N]: the N-th vendor request with CODE fails (every one without :N)")
          ->check(Taking(ParseSimFailRule,
                         "expected CODE[:N] (CODE 0 to 255, hex like 0x26 or "
                         "decimal; N from 1), not '%s'"))
          ->group(group),
      "CODE[:N]");
  ShowValueAs(AddNumber(app, "--restart-linger-polls", &options->restartLingerPolls, 0, UINT32_MAX,
                        kCountRefusal,
                        "Presence tests a restarting recorder stays on the bus before it leaves "
                        "(default 0)")
                  ->group(group),
              "N");
  ShowValueAs(AddNumber(app, "--exchange-ms", &options->exchangeMs, 0, kMaxExchangeMs,
                        "expected 0 to 1000 milliseconds, not '%s'",
                        "Each request and transfer takes MS milliseconds, as on a slow bus "
                        "(default 0)")
                  ->group(group),
              "MS");
  ShowValueAs(AddNumber(app, "--no-restart", &options->noRestart, 1, UINT32_MAX,
                        "expected N from 1 (the N-th restart), not '%s'",
                        "N: the N-th restart of the run does not happen; the recorder stays on "
                        "the bus")
                  ->group(group),
              "N");
}

// What the recorder replies where a real one may differ.
void AddReplyOptions(CLI::App& app, SimOptions* options) {
  const char* group = "How the recorder behaves";
  ShowValueAs(AddNumber(app, "--erase-status", &options->eraseStatus, 0, UINT8_MAX,
                        "expected 0 to 255, not '%s'",
                        "Status byte that StorageGetStatus reports after an erase (default 0)")
                  ->group(group),
              "BYTE");
  ShowValueAs(app.add_option("--erase-page-reply", options->erasePageReply,
                             "The 2 bytes EraseCodePage replies, as 4 hex digits (default 0000)")
                  ->check(TakingReply(kSimErasePageReplySize, kReply4Refusal))
                  ->group(group),
              "HEX4");
  ShowValueAs(app.add_option("--load-done-reply", options->loadDoneReply,
                             "The 4 bytes FirmwareLoadDone replies, as 8 hex digits (default "
                             "00000000)")
                  ->check(TakingReply(kSimLoadReplySize, kReply8Refusal))
                  ->group(group),
              "HEX8");
  ShowValueAs(app.add_option("--post-update-reply", options->postUpdateReply,
                             "The 4 bytes PostUpdateRequest replies, as 8 hex digits (default "
                             "01000000)")
                  ->check(TakingReply(kSimLoadReplySize, kReply8Refusal))
                  ->group(group),
              "HEX8");
}

void AddFileOptions(CLI::App& app, SimOptions* options) {
  const char* group = "Files";
  ShowValueAs(
      app.add_option("--state", options->stateFile, "Read the recorder from FILE and write it back")
          ->group(group),
      "FILE");
  ShowValueAs(app.add_option("--images", options->imagesDir, "Take FWC, BRC and BRC20 from DIR")
                  ->group(group),
              "DIR");
  ShowValueAs(app.add_option("--report", options->reportFile,
                             "Write the recorder and every exchange as JSON")
                  ->group(group),
              "FILE");
  ShowValueAs(app.add_option("--data-dir", options->dataDir,
                             "Keep the copies of storage block 0 and the record of updates in DIR "
                             "(made when missing; default: a folder beside the state file, or in "
                             "the temporary folder)")
                  ->group(group),
              "DIR");
}

// --- Setting the model up ---------------------------------------------------------------------

void SetIdentity(SimRecorder* recorder, const SimVersion& bootLoader, const SimVersion& firmware,
                 const std::string& serial) {
  recorder->device.bootLoaderAnswers = bootLoader.present;
  recorder->device.bootLoaderVersion = bootLoader.word;
  SetSimFirmware(recorder, firmware.present, firmware.word);
  SetSimSerial(recorder, serial.c_str());
}

// Another device only beside the recorder: one slot holds one device.
bool PlaceDevices(const SimOptions& options, SimRecorder* bus, std::string* error) {
  for (int slot : options.otherDevices) {
    if (slot == options.slot) {
      *error = "--other-device-at: slot " + std::to_string(slot) + " is taken by the recorder";
      return false;
    }
  }
  for (SimSlot& each : bus->bus.slots) each = SimSlot::kEmpty;
  bus->bus.recorderSlot = options.slot;
  bus->bus.slots[options.slot] = SimSlot::kRecorder;
  for (int slot : options.otherDevices) bus->bus.slots[slot] = SimSlot::kOtherDevice;
  return true;
}

// Only on a slot of its own.
bool PlaceSecondRecorder(const SimOptions& options, SimRecorder* bus, std::string* error) {
  if (bus->bus.slots[options.secondSlot] != SimSlot::kEmpty) {
    *error = "--second-recorder-at: slot " + std::to_string(options.secondSlot) +
             " is taken by another device";
    return false;
  }
  SimRecorder* second = AddSimSecondRecorder(bus, options.secondSlot, options.secondArrivesAfter);
  SetIdentity(second, options.secondBootLoader, options.secondFirmware, options.secondSerial);
  return true;
}

void SetReply(const SimReplyBytes& reply, uint8_t* bytes) {
  if (reply.size > 0) std::memcpy(bytes, reply.bytes, reply.size);
}

void SetBehaviour(const SimOptions& options, SimRecorder* recorder) {
  if (options.arrival.late) {
    recorder->presence.plugged = false;
    recorder->presence.plugAtMs =
        options.arrival.never ? kSimNever : Host().nowMs() + options.arrival.afterMs;
  }
  for (const SimFailRule& rule : options.fails) recorder->faults.failRules.push_back(rule);
  recorder->presence.restartLingerOpens = options.restartLingerPolls;
  recorder->bus.exchangeMs = options.exchangeMs;
  recorder->faults.noRestartAt = options.noRestart;
  recorder->device.eraseStatusReply = static_cast<uint8_t>(options.eraseStatus);
  SetReply(options.erasePageReply, recorder->device.erasePageReply);
  SetReply(options.loadDoneReply, recorder->device.loadDoneReply);
  SetReply(options.postUpdateReply, recorder->device.postUpdateReply);
}

}  // namespace

bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode) {
  CLI::App app{"The firmware updater, run against a simulated recorder."};
  AddRecorderOptions(app, options);
  AddBusOptions(app, options);
  AddSecondRecorderOptions(app, options);
  AddBehaviourOptions(app, options);
  AddReplyOptions(app, options);
  AddFileOptions(app, options);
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
  SetIdentity(recorder, options.bootLoader, options.firmware, options.serial);
  if (!PlaceDevices(options, recorder, error)) return false;
  recorder->presence.restartAbsentOpens = options.restartAbsentPolls;
  if (options.secondSlot >= 0 && !PlaceSecondRecorder(options, recorder, error)) return false;
  SetBehaviour(options, recorder);
  // The model confirms only the boot loader that the updater's own images give; it reads them as
  // the updater will.
  return GiveSimModelTheImages(options.imagesDir, error);
}
