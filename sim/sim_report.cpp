/*
 * Builds vkupdate-sim's report as JSON text from a SimRecorder: the recorder's versions, serial
 * and bricked flag, every logged exchange, and the presence tests, plus the same device fields and
 * exchanges for a second recorder when the bus has one. The ordered JSON type keeps keys in the
 * order they are set, so the report always lists fields the same way. SimReportJson turns any
 * exception into an empty text, and WriteSimReport treats that empty text as a failure before
 * handing a whole report to ReplaceFile.
 */
#include "sim/sim_report.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "link/records.h"
#include "platform/files.h"
#include "protocol/command_set.h"
#include "sim/hex_text.h"

namespace {

using Json = nlohmann::ordered_json;

// An absent version reads "none"; otherwise major and minor as decimals joined by a dot, so major
// 1 and minor 3 give "1.3".
std::string VersionText(bool present, uint16_t version) {
  if (!present) return "none";
  return std::to_string(MajorOf(version)) + "." + std::to_string(MinorOf(version));
}

// The serial as text, any byte that is not UTF-8 replaced; all 21 bytes as they are beside it.
Json DeviceJson(const SimRecorder& r) {
  // One char more than the serial, so std::string(serial) below has a terminator to stop at; the
  // hex copy takes only the 21 serial bytes.
  char serial[kSerialNumberSize + 1];
  SimSerialText(r, serial);
  uint8_t serialBytes[kSerialNumberSize];
  std::memcpy(serialBytes, serial, kSerialNumberSize);
  const uint16_t firmware = SimFirmwareVersion(r);
  // The firmware version is shown only while the firmware is valid and the recorder is not in its
  // boot loader; otherwise it reads "none".
  return {
      {"bootLoaderVersion", VersionText(r.device.bootLoaderAnswers, r.device.bootLoaderVersion)},
      {"firmwareVersion", VersionText(r.device.firmwareValid && !r.device.inBootLoader, firmware)},
      {"serial", std::string(serial)},
      {"serialHex", ToHex(serialBytes, kSerialNumberSize)},
      {"bricked", r.presence.bricked}};
}

Json ExchangesJson(const SimRecorder& r) {
  Json exchanges = Json::array();
  for (const SimExchange& e : r.log.exchanges) {
    Json item;
    if (e.op == SimExchange::kVendor) {
      item = {{"op", "vendor"},
              {"direction", e.direction == kDirectionIn ? "in" : "out"},
              {"request", e.request},
              {"value", e.value},
              {"index", e.index},
              {"length", e.length},
              {"ok", e.ok}};
    } else {
      item = {{"op", e.op == SimExchange::kBulkRead ? "bulk-read" : "bulk-write"},
              {"pipe", e.pipe},
              {"length", e.length},
              {"done", e.done},
              {"ok", e.ok}};
    }
    // A reason is added only to a failed exchange that carries one.
    if (!e.ok && e.reason != nullptr) item["reason"] = e.reason;
    exchanges.push_back(std::move(item));
  }
  return exchanges;
}

}  // namespace

std::string SimReportJson(const SimRecorder& r) {
  try {
    Json report;
    report["recorder"] = DeviceJson(r);
    report["exchanges"] = ExchangesJson(r);
    report["presenceTests"] = r.log.presenceTests;
    if (r.bus.second) {
      Json second = DeviceJson(*r.bus.second);
      second["exchanges"] = ExchangesJson(*r.bus.second);
      report["second"] = std::move(second);
    }
    // Indent of one space; bytes that are not valid UTF-8 are replaced instead of throwing, and a
    // newline ends the text.
    return report.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (...) {
    return std::string();
  }
}

bool WriteSimReport(const std::string& path, const SimRecorder& recorder, std::string* error) {
  try {
    const std::string report = SimReportJson(recorder);
    // An empty text is the only sign SimReportJson gives of a failure.
    if (report.empty()) {
      *error = "cannot write " + path + ": the report could not be built";
      return false;
    }
    return ReplaceFile(path, report, error);
  } catch (...) {
    error->assign("cannot write the report: out of memory");
    return false;
  }
}
