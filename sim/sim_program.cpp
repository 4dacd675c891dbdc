#include "sim/sim_program.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "link/records.h"
#include "protocol/command_set.h"

namespace {

using Json = nlohmann::ordered_json;

std::string gImagesDir;

std::string VersionText(bool present, uint16_t version) {
  if (!present) return "none";
  return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

bool FromHex(const std::string& text, uint8_t* bytes, size_t size) {
  if (text.size() != size * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < size; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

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

template <size_t N>
Json BoolArray(const bool (&values)[N]) {
  Json array = Json::array();
  for (bool value : values) array.push_back(value);
  return array;
}

template <size_t N>
bool ReadBoolArray(const Json& array, bool (&values)[N]) {
  if (!array.is_array() || array.size() != N) return false;
  for (size_t i = 0; i < N; ++i) values[i] = array[i].get<bool>();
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
  if (high > 255 || low > 255) return false;
  *present = true;
  *version = static_cast<uint16_t>(high << 8 | low);
  return true;
}

bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error,
                     bool* exitEarly, int* exitCode) {
  CLI::App app{"The firmware updater, run against a simulated recorder."};
  app.add_option("--boot-loader", options->bootLoader,
                 "Boot-loader version the recorder reports: MAJOR.MINOR or none (default 1.0)");
  app.add_option("--firmware", options->firmware,
                 "Firmware version the recorder reports: MAJOR.MINOR or none (default 1.3)");
  app.add_option("--serial", options->serial, "Serial number, up to 21 characters");
  app.add_option("--slot", options->slot, "Slot that the recorder takes, 0 to 9")
      ->check(CLI::Range(0, 9));
  app.add_option("--other-device-at", options->otherDevices, "A device with other ids at slot N")
      ->check(CLI::Range(0, 9));
  app.add_option("--plug-after-ms", options->plugAfterMs,
                 "The recorder arrives after MS milliseconds, or never");
  app.add_option("--fail", options->fails,
                 "CODE[:N]: the N-th vendor request with CODE fails (every one without :N)");
  app.add_option("--state", options->stateFile, "Read the recorder from FILE and write it back");
  app.add_option("--images", options->imagesDir, "Take FWC, BRC and BRC20 from DIR");
  app.add_option("--report", options->reportFile, "Write the recorder and every exchange as JSON");
  app.add_option("--restart-absent-polls", options->restartAbsentPolls,
                 "Presence tests a restarting recorder stays away (default 3)");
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
  }
  *exitEarly = false;
  return true;
}

bool ConfigureSimRecorder(const SimOptions& options, SimRecorder* recorder, std::string* error) {
  bool present = false;
  uint16_t version = 0;
  if (!ParseVersionOption(options.bootLoader, &present, &version)) {
    *error = "--boot-loader: expected MAJOR.MINOR (each 0 to 255) or none, not '" +
             options.bootLoader + "'";
    return false;
  }
  recorder->bootLoaderAnswers = present;
  recorder->bootLoaderVersion = version;
  if (!ParseVersionOption(options.firmware, &present, &version)) {
    *error =
        "--firmware: expected MAJOR.MINOR (each 0 to 255) or none, not '" + options.firmware + "'";
    return false;
  }
  SetSimFirmware(recorder, present, version);
  if (options.serial.size() > static_cast<size_t>(kSerialNumberSize) ||
      options.serial.find('\0') != std::string::npos) {
    *error = "--serial: at most 21 characters";
    return false;
  }
  SetSimSerial(recorder, options.serial.c_str());

  for (SimSlot& slot : recorder->slots) slot = SimSlot::kEmpty;
  for (int other : options.otherDevices) recorder->slots[other] = SimSlot::kOtherDevice;
  recorder->recorderSlot = options.slot;
  recorder->slots[options.slot] = SimSlot::kRecorder;
  recorder->restartAbsentOpens = options.restartAbsentPolls;

  if (!options.plugAfterMs.empty()) {
    unsigned long ms = 0;
    recorder->plugged = false;
    if (options.plugAfterMs == "never") {
      recorder->plugAtMs = kSimNever;
    } else if (ParseNumber(options.plugAfterMs, 86400000UL, &ms)) {
      recorder->plugAtMs = Host().nowMs() + ms;
    } else {
      *error = "--plug-after-ms: expected milliseconds or never, not '" + options.plugAfterMs + "'";
      return false;
    }
  }

  for (const std::string& fail : options.fails) {
    const size_t colon = fail.find(':');
    unsigned long code = 0;
    unsigned long nth = 0;
    const bool codeOk = ParseNumber(fail.substr(0, colon), 255, &code);
    const bool nthOk = colon == std::string::npos ||
                       (ParseNumber(fail.substr(colon + 1), 0xFFFFFFFFUL, &nth) && nth > 0);
    if (!codeOk || !nthOk) {
      *error =
          "--fail: expected CODE[:N] (CODE 0 to 255, hex like 0x26 or decimal; N from 1), not '" +
          fail + "'";
      return false;
    }
    recorder->failRules.push_back({static_cast<uint8_t>(code), static_cast<uint32_t>(nth)});
  }
  return true;
}

bool LoadSimState(const std::string& path, SimRecorder* r, std::string* error) {
  std::ifstream file(path);
  if (!file) return true;  // no state yet: the options define the recorder
  try {
    Json state = Json::parse(file);
    r->bootLoaderAnswers = state.at("bootLoaderAnswers").get<bool>();
    r->bootLoaderVersion = state.at("bootLoaderVersion").get<uint16_t>();
    r->firmwareValid = state.at("firmwareValid").get<bool>();
    r->inBootLoader = state.at("inBootLoader").get<bool>();
    r->loadAcknowledged = state.at("loadAcknowledged").get<bool>();
    r->pendingBootLoaderVersion = state.at("pendingBootLoaderVersion").get<uint16_t>();
    r->eraseStatus = state.at("eraseStatus").get<uint8_t>();
    if (!FromHex(state.at("codeMemory").get<std::string>(), r->codeMemory, sizeof(r->codeMemory)) ||
        !FromHex(state.at("storage").get<std::string>(), r->storage, sizeof(r->storage)) ||
        !ReadBoolArray(state.at("pageErased"), r->pageErased) ||
        !ReadBoolArray(state.at("chunkWritten"), r->chunkWritten)) {
      *error = "state file " + path + ": malformed memory or progress";
      return false;
    }
  } catch (const std::exception& exception) {
    *error = "state file " + path + ": " + exception.what();
    return false;
  }
  return true;
}

bool SaveSimState(const std::string& path, const SimRecorder& r) {
  Json state;
  state["bootLoaderAnswers"] = r.bootLoaderAnswers;
  state["bootLoaderVersion"] = r.bootLoaderVersion;
  state["firmwareValid"] = r.firmwareValid;
  state["inBootLoader"] = r.inBootLoader;
  state["loadAcknowledged"] = r.loadAcknowledged;
  state["pendingBootLoaderVersion"] = r.pendingBootLoaderVersion;
  state["eraseStatus"] = r.eraseStatus;
  state["pageErased"] = BoolArray(r.pageErased);
  state["chunkWritten"] = BoolArray(r.chunkWritten);
  state["codeMemory"] = ToHex(r.codeMemory, sizeof(r.codeMemory));
  state["storage"] = ToHex(r.storage, sizeof(r.storage));
  std::ofstream file(path, std::ios::trunc);
  file << state.dump() << "\n";
  return static_cast<bool>(file);
}

std::string SimReportJson(const SimRecorder& r) {
  Json report;
  char serial[kSerialNumberSize + 1];
  SimSerialText(r, serial);
  const uint16_t firmware = SimFirmwareVersion(r);
  report["recorder"] = {
      {"bootLoaderVersion", VersionText(r.bootLoaderAnswers, r.bootLoaderVersion)},
      {"firmwareVersion", VersionText(r.firmwareValid && !r.inBootLoader, firmware)},
      {"serial", std::string(serial)}};
  Json exchanges = Json::array();
  for (const SimExchange& e : r.exchanges) {
    if (e.op == SimExchange::kVendor) {
      exchanges.push_back({{"op", "vendor"},
                           {"direction", e.direction == kDirectionIn ? "in" : "out"},
                           {"request", e.request},
                           {"value", e.value},
                           {"index", e.index},
                           {"length", e.length},
                           {"ok", e.ok}});
    } else {
      exchanges.push_back({{"op", e.op == SimExchange::kBulkRead ? "bulk-read" : "bulk-write"},
                           {"pipe", e.pipe},
                           {"length", e.length},
                           {"done", e.done},
                           {"ok", e.ok}});
    }
  }
  report["exchanges"] = exchanges;
  return report.dump(1) + "\n";
}

void SetSimImagesDir(const std::string& dir) {
  gImagesDir = dir;
}

ResourceResult ReadImageFromDir(const char*, const char* name, uint8_t* image, size_t size) {
  const std::string path = gImagesDir + "/" + name;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return errno == ENOENT ? ResourceResult::kMissing : ResourceResult::kUnreadable;
  const size_t got = std::fread(image, 1, size, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return ResourceResult::kUnreadable;
  return got < size ? ResourceResult::kShort : ResourceResult::kOk;
}
