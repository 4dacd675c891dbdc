/*
 * Reads and writes the recorder's state file as one JSON object of thirteen fields, and locks the
 * file for one run at a time. LoadSimState reads the file's text, parses it, and pulls each field
 * through StateReader in a fixed order, stopping at the first fault and naming that field.
 * SaveSimState writes the same fields under the same keys, so a saved file reads back.
 * HoldSimState comes before any load or save and ReleaseSimState after them; the hold's written
 * flag tells the release whether the run ever wrote the file.
 */
#include "sim/sim_state.h"

#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#include "sim/hex_text.h"

namespace {

using Json = nlohmann::ordered_json;

// Each reader names the field that is wrong; nothing is taken from a value of the wrong kind or
// out of its field's range.
struct StateReader {
  const Json& state;
  std::string problem;

  // A missing key is an error for every field: no field has a default.
  const Json* Field(const char* key) {
    const auto found = state.find(key);
    if (found == state.end()) {
      problem = std::string(key) + ": missing";
      return nullptr;
    }
    return &*found;
  }
  bool Bool(const char* key, bool* value) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    if (!field->is_boolean()) {
      problem = std::string(key) + ": expected true or false";
      return false;
    }
    *value = field->get<bool>();
    return true;
  }
  template <typename T>
  bool Unsigned(const char* key, T* value) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    // Only non-negative integers up to T's largest value pass; for a uint8_t field 256, -1 or 1.5
    // fail with "expected an integer from 0 to 255".
    const uint64_t max = std::numeric_limits<T>::max();
    if (!field->is_number_unsigned() || field->get<uint64_t>() > max) {
      problem = std::string(key) + ": expected an integer from 0 to " + std::to_string(max);
      return false;
    }
    *value = static_cast<T>(field->get<uint64_t>());
    return true;
  }
  bool Hex(const char* key, uint8_t* bytes, size_t size) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    if (!field->is_string() || !FromHex(field->get_ref<const std::string&>(), bytes, size)) {
      // The message asks for two hex digits per byte, so a 16-byte field expects 32 digits.
      problem = std::string(key) + ": expected " + std::to_string(size * 2) + " hex digits";
      return false;
    }
    return true;
  }
  template <size_t N>
  bool Bools(const char* key, bool (&values)[N]) {
    const Json* field = Field(key);
    if (field == nullptr) return false;
    // The array must hold exactly N booleans; one too few or too many is refused before any value
    // is stored.
    bool ok = field->is_array() && field->size() == N;
    for (size_t i = 0; ok && i < N; ++i) ok = (*field)[i].is_boolean();
    if (!ok) {
      problem = std::string(key) + ": expected " + std::to_string(N) + " times true or false";
      return false;
    }
    for (size_t i = 0; i < N; ++i) values[i] = (*field)[i].get<bool>();
    return true;
  }
};

template <size_t N>
Json BoolArray(const bool (&values)[N]) {
  Json array = Json::array();
  for (bool value : values) array.push_back(value);
  return array;
}

// The state file's text. True with no text when there is no state yet (no file, or one made by a
// run that never wrote it): the options define the recorder.
bool ReadStateText(const std::string& path, std::string* content, std::string* error) {
  int errorNumber = 0;
  switch (ReadRegularFile(path, kMaxStateFileSize, content, &errorNumber)) {
    case FileRead::kOk:
      return true;
    case FileRead::kMissing:
      content->clear();
      return true;
    case FileRead::kNotRegular:
      *error = "state file " + path + ": not a regular file";
      return false;
    case FileRead::kTooLarge:
      *error = "state file " + path + ": larger than " + std::to_string(kMaxStateFileSize) +
               " bytes, not a state file";
      return false;
    default:
      *error = "state file " + path + ": " + FileErrorText(errorNumber);
      return false;
  }
}

// Every field of the state into the recorder; false with the field at fault in problem.
bool ReadStateFields(const Json& state, SimRecorder* r, std::string* problem) {
  // Fields are stored as they are read, so when one fails those read before it have already
  // changed the recorder.
  StateReader read{state, ""};
  SimDevice& d = r->device;
  const bool ok =
      read.Bool("bootLoaderAnswers", &d.bootLoaderAnswers) &&
      read.Unsigned("bootLoaderVersion", &d.bootLoaderVersion) &&
      read.Bool("firmwareValid", &d.firmwareValid) && read.Bool("inBootLoader", &d.inBootLoader) &&
      read.Bool("loadAcknowledged", &d.loadAcknowledged) &&
      read.Unsigned("pendingBootLoaderVersion", &d.pendingBootLoaderVersion) &&
      read.Unsigned("eraseStatus", &d.eraseStatus) && read.Bool("bricked", &r->presence.bricked) &&
      read.Bools("pageErased", d.pageErased) && read.Bools("chunkWritten", d.chunkWritten) &&
      read.Hex("codeMemory", d.codeMemory, sizeof(d.codeMemory)) &&
      read.Hex("storage", d.storage, sizeof(d.storage)) &&
      read.Hex("bootBlock", d.bootBlock, sizeof(d.bootBlock));
  *problem = read.problem;
  // What the pages have taken since their erase shows in what they hold.
  if (ok) SimNoteProgrammedPages(&d);
  return ok;
}

bool ReadSimState(const std::string& path, SimRecorder* r, std::string* error) {
  std::string content;
  if (!ReadStateText(path, &content, error)) return false;
  // An empty text is no state: a missing file, or an empty one made by HoldSimState; the recorder
  // keeps what the options gave it.
  if (content.empty()) return true;
  try {
    // A parse error derives from std::exception and becomes the file's error below; a top-level
    // value that is not an object keeps the default problem text.
    const Json state = Json::parse(content);
    std::string problem = "not a JSON object";
    if (!state.is_object() || !ReadStateFields(state, r, &problem)) {
      *error = "state file " + path + ": " + problem;
      return false;
    }
  } catch (const std::bad_alloc&) {
    // Rethrown so that LoadSimState reports out of memory instead of blaming the file.
    throw;  // not a fault of the file
  } catch (const std::exception& exception) {
    *error = "state file " + path + ": " + exception.what();
    return false;
  }
  // A bricked recorder is taken off the bus as soon as it is loaded.
  if (r->presence.bricked) SimUnplug(&r->presence);  // off the bus for good
  return true;
}

}  // namespace

bool LoadSimState(const std::string& path, SimRecorder* recorder, std::string* error) {
  try {
    return ReadSimState(path, recorder, error);
  } catch (const std::bad_alloc&) {
    // Said as it is: the file may well be a good state.
    *error = "state file " + path + ": out of memory while reading it";
    return false;
  }
}

bool SaveSimState(const std::string& path, const SimRecorder& r, std::string* error) {
  std::string ignored;
  // The error is optional, so messages go to a local string when none is given.
  std::string* message = error != nullptr ? error : &ignored;
  std::string text;
  try {
    Json state;
    state["bootLoaderAnswers"] = r.device.bootLoaderAnswers;
    state["bootLoaderVersion"] = r.device.bootLoaderVersion;
    state["firmwareValid"] = r.device.firmwareValid;
    state["inBootLoader"] = r.device.inBootLoader;
    state["loadAcknowledged"] = r.device.loadAcknowledged;
    state["pendingBootLoaderVersion"] = r.device.pendingBootLoaderVersion;
    state["eraseStatus"] = r.device.eraseStatus;
    state["bricked"] = r.presence.bricked;
    state["pageErased"] = BoolArray(r.device.pageErased);
    state["chunkWritten"] = BoolArray(r.device.chunkWritten);
    state["codeMemory"] = ToHex(r.device.codeMemory, sizeof(r.device.codeMemory));
    state["storage"] = ToHex(r.device.storage, sizeof(r.device.storage));
    state["bootBlock"] = ToHex(r.device.bootBlock, sizeof(r.device.bootBlock));
    // Written compact, on one line with a trailing newline.
    text = state.dump() + "\n";
  } catch (const std::exception& exception) {
    *message = "cannot write " + path + ": " + exception.what();
    return false;
  }
  // A second try so that exceptions from writing the file also become a message rather than
  // escaping.
  try {
    return ReplaceFile(path, text, message);
  } catch (const std::exception& exception) {
    *message = "cannot write " + path + ": " + exception.what();
    return false;
  }
}

bool HoldSimState(const std::string& path, SimStateHold* hold, std::string* error) {
  // Cleared at the start, so the release removes an empty file unless the run later marks it
  // written.
  hold->written = false;
  std::string why;
  switch (HoldFile(path, &hold->file, &why)) {
    case FileHoldResult::kHeld:
      return true;
    case FileHoldResult::kInUse:
      // In use gets a fixed message; a plain failure keeps the text HoldFile gave.
      why = "the state file is in use by another run of vkupdate-sim";
      break;
    case FileHoldResult::kFailed:
      break;
  }
  *error = "--state " + path + ": " + why;
  return false;
}

void ReleaseSimState(const std::string& path, SimStateHold* hold) {
  // Passes whether the run never wrote the file, so an empty file that HoldSimState made and
  // nothing filled can be removed.
  ReleaseFile(path, &hold->file, !hold->written);
}
