#include "sim/sim_options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim_images.h"

namespace {

// The slowest exchange that --exchange-ms takes: a second.
constexpr unsigned long kMaxExchangeMs = 1000;

// --- Each kind of value, read from its text by one function that checks and converts it ------

// "%s" in refusal stands for the text given.
std::string Refusal(const char* refusal, const std::string& text) {
  std::string message = refusal;
  const size_t mark = message.find("%s");
  if (mark != std::string::npos) message.replace(mark, 2, text);
  return message;
}

// Reads one text given to an option: the value goes to its field, or the text is refused in the
// option's own words (an empty refusal takes it).
using ReadText = std::function<std::string(const std::string& text)>;

// An option whose every text is read by read while CLI11 checks the command line: option by
// option in the order they are declared, each text of an option given twice included, CLI11
// putting the option's name before a refusal. The option has no variable of CLI11's own, so no
// text is read a second time. typeName (and description, after a colon) is what CLI11 says of a
// value that is missing.
CLI::Option* AddRead(CLI::App& app, const char* name, const char* help, const ReadText& read,
                     const char* typeName = "TEXT", const char* description = "") {
  return app.add_option(name, CLI::callback_t{}, help)
      ->type_name(typeName)
      ->check(CLI::Validator([read](std::string& text) { return read(text); }, description, ""));
}

// Several values, after one option or over several of it.
CLI::Option* Repeatable(CLI::Option* option) {
  return option->expected(1, -1)->allow_extra_args();
}

constexpr char kVersionRefusal[] = "expected MAJOR.MINOR (each 0 to 255) or none, not '%s'";
constexpr char kSerialRefusal[] = "at most 21 characters";
constexpr char kCountRefusal[] = "expected a count, not '%s'";
constexpr char kReply4Refusal[] = "expected 4 hex digits (the reply's bytes in order), not '%s'";
constexpr char kReply8Refusal[] = "expected 8 hex digits (the reply's bytes in order), not '%s'";

ReadText Version(SimVersion* field) {
  return [field](const std::string& text) {
    return ParseSimVersion(text, field) ? std::string() : Refusal(kVersionRefusal, text);
  };
}

ReadText Serial(std::string* field) {
  return [field](const std::string& text) {
    return ParseSimSerial(text, field) ? std::string() : Refusal(kSerialRefusal, text);
  };
}

// Milliseconds or never; an empty value is the option's default, there from the start.
ReadText Arrival(SimArrival* field, const char* refusal) {
  return [field, refusal](const std::string& text) {
    if (text.empty()) {
      *field = SimArrival{};
      return std::string();
    }
    return ParseSimArrival(text, field) ? std::string() : Refusal(refusal, text);
  };
}

ReadText FailRules(std::vector<SimFailRule>* field, const char* refusal) {
  return [field, refusal](const std::string& text) {
    SimFailRule rule{};
    if (!ParseSimFailRule(text, &rule)) return Refusal(refusal, text);
    field->push_back(rule);
    return std::string();
  };
}

// A reply of exactly size bytes; empty: the recorder's own.
ReadText Reply(SimReplyBytes* field, size_t size, const char* refusal) {
  return [field, size, refusal](const std::string& text) {
    SimReplyBytes reply{};
    if (!text.empty() && (!ParseSimReply(text, &reply) || reply.size != size))
      return Refusal(refusal, text);
    *field = reply;
    return std::string();
  };
}

// A number from min to max, decimal or hexadecimal after "0x" (CLI11 alone would read a leading
// zero as octal). An empty value is the option's default, 0.
template <typename T>
ReadText Number(T* field, unsigned long min, unsigned long max, const char* refusal) {
  return [field, min, max, refusal](const std::string& text) {
    unsigned long value = 0;
    if (!text.empty() && (!ParseSimNumber(text, max, &value) || value < min))
      return Refusal(refusal, text);
    *field = static_cast<T>(value);
    return std::string();
  };
}

// A slot, 0 to 9, read as the command-line library reads a number (a leading 0 is octal), and
// refused in its words; each one goes to push.
ReadText Slot(const std::function<void(int)>& push) {
  return [push](const std::string& text) {
    int slot = 0;
    if (!CLI::detail::lexical_cast(text, slot) || slot < 0 || slot >= kSimSlotCount) {
      return "Value " + text + " not in range 0 to " + std::to_string(kSimSlotCount - 1);
    }
    push(slot);
    return std::string();
  };
}
constexpr char kSlotType[] = "INT";
constexpr char kSlotDescription[] = "INT in [0 - 9]";

// Names the value in the help by what it is, with "..." for an option that takes several and
// what the option needs, as CLI11 shows them.
CLI::Option* ShowValueAs(CLI::Option* option, std::string label) {
  if (option->get_expected_max() > 1) label += " ...";
  for (const CLI::Option* needed : option->get_needs()) label += " Needs: " + needed->get_name();
  return option->option_text(label);
}

// --- The options, declared in the order that their values are checked: the recorder, the bus, a
// second recorder, how the recorder behaves. A value that is refused is the first one in that
// order; whether a second recorder fits on the bus is seen when the model is set up.

void AddRecorderOptions(CLI::App& app, SimOptions* options) {
  const char* group = "The recorder";
  ShowValueAs(AddRead(app, "--boot-loader",
                      "Boot-loader version the recorder reports: MAJOR.MINOR or none "
                      "(default 1.0)",
                      Version(&options->bootLoader))
                  ->group(group),
              "VERSION");
  ShowValueAs(AddRead(app, "--firmware",
                      "Firmware version the recorder reports: MAJOR.MINOR or none (default 1.3)",
                      Version(&options->firmware))
                  ->group(group),
              "VERSION");
  ShowValueAs(
      AddRead(app, "--serial", "Serial number, up to 21 characters", Serial(&options->serial))
          ->group(group),
      "TEXT");
}

void AddBusOptions(CLI::App& app, SimOptions* options) {
  const char* group = "The bus";
  ShowValueAs(
      AddRead(app, "--slot", "Slot that the recorder takes, 0 to 9",
              Slot([options](int slot) { options->slot = slot; }), kSlotType, kSlotDescription)
          ->group(group),
      "SLOT");
  ShowValueAs(
      Repeatable(AddRead(app, "--other-device-at", "A device with other ids at slot N",
                         Slot([options](int slot) { options->otherDevices.push_back(slot); }),
                         kSlotType, kSlotDescription))
          ->group(group),
      "SLOT");
  ShowValueAs(app.add_option("--restart-absent-polls", options->restartAbsentPolls,
                             "Polls of its slot for which a restarting recorder stays away "
                             "(default 3)")
                  ->group(group),
              "N");
}

void AddSecondRecorderOptions(CLI::App& app, SimOptions* options) {
  const char* group = "A second recorder";
  CLI::Option* second =
      AddRead(app, "--second-recorder-at",
              "A second recorder at slot N, 0 to 9 (boot loader 2.1, firmware 1.3, serial "
              "SECOND0001 unless told otherwise)",
              Slot([options](int slot) { options->secondSlot = slot; }), kSlotType,
              kSlotDescription)
          ->group(group);
  ShowValueAs(second, "SLOT");
  ShowValueAs(AddRead(app, "--second-arrives-after",
                      "N: the second recorder is absent at start and arrives right after the "
                      "N-th exchange of the run",
                      Number(&options->secondArrivesAfter, 1, UINT32_MAX,
                             "expected N from 1 (the N-th exchange of the run), not '%s'"))
                  ->needs(second)
                  ->group(group),
              "N");
  ShowValueAs(AddRead(app, "--second-boot-loader",
                      "The second recorder's boot-loader version: MAJOR.MINOR or none "
                      "(default 2.1)",
                      Version(&options->secondBootLoader))
                  ->needs(second)
                  ->group(group),
              "VERSION");
  ShowValueAs(AddRead(app, "--second-firmware",
                      "The second recorder's firmware version: MAJOR.MINOR or none "
                      "(default 1.3)",
                      Version(&options->secondFirmware))
                  ->needs(second)
                  ->group(group),
              "VERSION");
  ShowValueAs(AddRead(app, "--second-serial",
                      "The second recorder's serial number, up to 21 characters (default "
                      "SECOND0001)",
                      Serial(&options->secondSerial))
                  ->needs(second)
                  ->group(group),
              "TEXT");
}

void AddBehaviourOptions(CLI::App& app, SimOptions* options) {
  const char* group = "How the recorder behaves";
  ShowValueAs(
      AddRead(app, "--plug-after-ms", "The recorder arrives after MS milliseconds, or never",
              Arrival(&options->arrival, "expected milliseconds or never, not '%s'"))
          ->group(group),
      "MS|never");
  ShowValueAs(
      Repeatable(AddRead(app, "--fail",
                         "CODE[:N]: the N-th vendor request with CODE fails (every one without :N)",
                         FailRules(&options->fails,
                                   "expected CODE[:N] (CODE 0 to 255, hex like 0x26 or "
                                   "decimal; N from 1), not '%s'")))
          ->group(group),
      "CODE[:N]");
  ShowValueAs(AddRead(app, "--restart-linger-polls",
                      "Polls of its slot for which a restarting recorder stays on the bus before "
                      "it leaves (default 0)",
                      Number(&options->restartLingerPolls, 0, UINT32_MAX, kCountRefusal))
                  ->group(group),
              "N");
  ShowValueAs(AddRead(app, "--exchange-ms",
                      "Each request and transfer takes MS milliseconds, as on a slow bus "
                      "(default 0)",
                      Number(&options->exchangeMs, 0, kMaxExchangeMs,
                             "expected 0 to 1000 milliseconds, not '%s'"))
                  ->group(group),
              "MS");
  ShowValueAs(AddRead(app, "--no-restart",
                      "N: the N-th restart of the run does not happen; the recorder stays on "
                      "the bus",
                      Number(&options->noRestart, 1, UINT32_MAX,
                             "expected N from 1 (the N-th restart), not '%s'"))
                  ->group(group),
              "N");
}

// What the recorder replies where a real one may differ.
void AddReplyOptions(CLI::App& app, SimOptions* options) {
  const char* group = "How the recorder behaves";
  ShowValueAs(AddRead(app, "--erase-status",
                      "Status byte that StorageGetStatus reports after an erase (default 0)",
                      Number(&options->eraseStatus, 0, UINT8_MAX, "expected 0 to 255, not '%s'"))
                  ->group(group),
              "BYTE");
  ShowValueAs(AddRead(app, "--erase-page-reply",
                      "The 2 bytes EraseCodePage replies, as 4 hex digits (default 0000)",
                      Reply(&options->erasePageReply, kSimErasePageReplySize, kReply4Refusal))
                  ->group(group),
              "HEX4");
  ShowValueAs(AddRead(app, "--load-done-reply",
                      "The 4 bytes FirmwareLoadDone replies, as 8 hex digits (default "
                      "00000000)",
                      Reply(&options->loadDoneReply, kSimLoadReplySize, kReply8Refusal))
                  ->group(group),
              "HEX8");
  ShowValueAs(AddRead(app, "--post-update-reply",
                      "The 4 bytes PostUpdateRequest replies, as 8 hex digits (default "
                      "01000000)",
                      Reply(&options->postUpdateReply, kSimLoadReplySize, kReply8Refusal))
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
  recorder->presence.restartLingerPolls = options.restartLingerPolls;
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
  recorder->presence.restartAbsentPolls = options.restartAbsentPolls;
  if (options.secondSlot >= 0 && !PlaceSecondRecorder(options, recorder, error)) return false;
  SetBehaviour(options, recorder);
  // The model confirms only the boot loader that the updater's own images give; it reads them as
  // the updater will.
  return GiveSimModelTheImages(options.imagesDir, error);
}
