/*
 * Keeps one run's record of an update in a single file-level struct and, once the run ends, adds
 * it to the journal in the data folder as one JSON line. BeginUpdateRecord starts the record with
 * the identity and the offered versions. RecordStepStart chooses the current step, and
 * RecordStepOutcome stores that step's outcome, plus the block-0 copy note when the step is the
 * boot loader's. FinishUpdateRecord formats and appends the line at most once. LineText builds the
 * line in a fixed buffer, and any overflow makes Format return 0, so no partial line is ever
 * appended.
 */
#include "app/update_record.h"

#include <cstdio>
#include <cstring>

#include "app/console.h"
#include "app/step_failure_text.h"
#include "platform/host_services.h"
#include "update/block_copy.h"
#include "update/utc_time.h"

namespace {

#if defined(_WIN32)
// Joins the data folder and a file name in DataFilePath.
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// The line that the folder takes at most, its line feed included.
constexpr size_t kMaxLine = 4096;
constexpr size_t kReasonSize = 512;

// shown is set only once the step's outcome line was printed; a step without it is left out of
// steps and of the versions after.
struct RecordedOutcome {
  bool shown;
  bool ok;
  char reason[kReasonSize];
};

// The run's record, from its first step until its line is added. One run at a time.
struct UpdateRecord {
  bool begun;
  // Makes FinishUpdateRecord add the line once, though both the dialogue's end and the
  // runEndsByRequest hook call it.
  bool finished;
  int64_t startSeconds;
  RecorderIdentity identity;
  VersionWord offeredFirmware;
  VersionWord requiredBootLoader;
  bool bootLoaderStep;
  BootLoaderMethod method;
  RecordedOutcome bootLoader;
  bool firmwareStep;
  RecordedOutcome firmware;
  BlockCopyNote blockCopy;
  // Chooses which RecordedOutcome the next RecordStepOutcome fills.
  RecordedStep current;
};

UpdateRecord gRecord = {};

// A line of text built in place; what does not fit is dropped and marks it cut.
struct LineText {
  char* text;
  size_t size;
  size_t length;
  bool cut;

  void Add(const char* more, size_t count) {
    // The text must also keep room for its terminator: with size 10 and length 5, five more bytes
    // are refused. A refused add sets cut, and later smaller adds may still fit, but Format
    // discards any line that was cut.
    if (length + count >= size) {
      cut = true;
      return;
    }
    std::memcpy(text + length, more, count);
    length += count;
    text[length] = 0;
  }
  void Add(const char* more) { Add(more, std::strlen(more)); }
  void AddEscapedCode(unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\u%04x", code);
    Add(escape);
  }
  // A JSON string of UTF-8 text: quotes, backslashes and control characters escaped.
  void AddString(const char* value) {
    Add("\"");
    for (const char* c = value; *c != 0; ++c) {
      const auto byte = static_cast<uint8_t>(*c);
      if (byte == '"' || byte == '\\') {
        const char pair[2] = {'\\', *c};
        Add(pair, 2);
      } else if (byte < 0x20 || byte == 0x7F) {
        AddEscapedCode(byte);
      } else {
        Add(c, 1);
      }
    }
    Add("\"");
  }
  void AddVersion(bool known, VersionWord version) {
    if (!known) {
      Add("null");
      return;
    }
    char quoted[16];
    std::snprintf(quoted, sizeof(quoted), "\"%u.%u\"", MajorOf(version), MinorOf(version));
    Add(quoted);
  }
  void AddNameOrNull(const char* name) {
    // An empty name becomes JSON null rather than "".
    if (name[0] == 0) {
      Add("null");
    } else {
      AddString(name);
    }
  }
};

// The length of a well-formed UTF-8 sequence at bytes (at most length), or 0.
size_t Utf8SequenceLength(const uint8_t* bytes, size_t length, unsigned* code) {
  const uint8_t first = bytes[0];
  size_t count = 0;
  unsigned value = 0;
  unsigned lowest = 0;
  // Each lead byte fixes the sequence length and the smallest code that length may encode; C0, C1
  // and F5 to FF are refused outright.
  if (first >= 0xC2 && first <= 0xDF) {
    count = 2, value = first & 0x1F, lowest = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    count = 3, value = first & 0x0F, lowest = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    count = 4, value = first & 0x07, lowest = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed.
  if (count > length) return 0;
  for (size_t i = 1; i < count; ++i) {
    // Every continuation byte must have the form 10xxxxxx.
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), UTF-16 surrogates and codes above
  // U+10FFFF.
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return count;
}

// The serial number as text: its bytes up to the first zero byte, UTF-8 kept, every other byte as
// U+FFFD, control characters (C1 included) escaped. serialHex keeps the bytes themselves.
void AddSerialText(LineText* line, const SerialNumber& serial) {
  line->Add("\"");
  size_t length = 0;
  while (length < kSerialNumberSize && serial.bytes[length] != 0) ++length;
  for (size_t i = 0; i < length;) {
    const uint8_t byte = serial.bytes[i];
    if (byte < 0x80) {
      char one[2] = {static_cast<char>(byte), 0};
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte == 0x7F) {
        if (byte == '"' || byte == '\\') {
          const char pair[2] = {'\\', one[0]};
          line->Add(pair, 2);
        } else {
          line->AddEscapedCode(byte);
        }
      } else {
        line->Add(one, 1);
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    const size_t count = Utf8SequenceLength(serial.bytes + i, length - i, &code);
    if (count == 0) {
      // One U+FFFD replaces each bad byte, and decoding resumes at the next byte.
      line->Add("\xEF\xBF\xBD");  // U+FFFD
      ++i;
    } else if (code <= 0x9F) {
      line->AddEscapedCode(code);
      i += count;
    } else {
      line->Add(reinterpret_cast<const char*>(serial.bytes + i), count);
      i += count;
    }
  }
  line->Add("\"");
}

void AddOutcome(LineText* line, const RecordedOutcome& outcome) {
  line->Add(",\"outcome\":");
  line->AddString(outcome.ok ? "OK" : "Failed");
  // Only a failure that kept a reason gets a reason field.
  if (!outcome.ok && outcome.reason[0] != 0) {
    line->Add(",\"reason\":");
    line->AddString(outcome.reason);
  }
}

void AddSteps(LineText* line, const UpdateRecord& r) {
  line->Add(",\"steps\":[");
  bool first = true;
  // A step is listed only when it was started and its outcome was shown; the comma goes between
  // two steps only.
  if (r.bootLoaderStep && r.bootLoader.shown) {
    line->Add("{\"step\":\"boot loader\",\"method\":");
    line->AddString(r.method == BootLoaderMethod::kStorage ? "storage" : "code memory");
    AddOutcome(line, r.bootLoader);
    line->Add("}");
    first = false;
  }
  if (r.firmwareStep && r.firmware.shown) {
    if (!first) line->Add(",");
    line->Add("{\"step\":\"firmware\"");
    AddOutcome(line, r.firmware);
    line->Add("}");
  }
  line->Add("]");
}

const char* PageZeroWords(PageZeroOutcome outcome) {
  switch (outcome) {
    case PageZeroOutcome::kWrittenBack:
      return "written back";
    case PageZeroOutcome::kRestored:
      return "written back from an earlier copy";
    case PageZeroOutcome::kNotWritten:
      return "not written back";
    case PageZeroOutcome::kUntouched:
      break;
  }
  // kUntouched gives "", which AddNameOrNull writes as null.
  return "";
}

void AddVersionsAfter(LineText* line, const UpdateRecord& r) {
  // The boot loader that the firmware needs is the one a replacement installs.
  const bool bootLoaderKnown = !r.bootLoaderStep || (r.bootLoader.shown && r.bootLoader.ok);
  const VersionWord bootLoader =
      r.bootLoaderStep ? r.requiredBootLoader : r.identity.bootLoaderVersion;
  line->Add(",\"bootLoaderAfter\":");
  line->AddVersion(bootLoaderKnown, bootLoader);
  line->Add(",\"firmwareAfter\":");
  line->AddVersion(r.firmwareStep && r.firmware.shown && r.firmware.ok, r.offeredFirmware);
}

void AddBlockCopy(LineText* line, const BlockCopyNote& note) {
  line->Add(",\"copy\":");
  line->AddNameOrNull(note.copyName);
  line->Add(",\"pageZero\":");
  line->AddNameOrNull(PageZeroWords(note.pageZero));
  line->Add(",\"restoredFrom\":");
  // restoredFrom is null when page 0 was untouched, and also whenever the name is empty.
  line->AddNameOrNull(note.pageZero == PageZeroOutcome::kUntouched ? "" : note.restoredFrom);
}

size_t Format(const UpdateRecord& r, char* text, size_t size) {
  LineText line{text, size, 0, false};
  if (size == 0) return 0;
  text[0] = 0;
  const UtcTime t = UtcTimeOf(r.startSeconds);
  char time[40];
  std::snprintf(time, sizeof(time), "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  line.Add("{\"time\":");
  line.AddString(time);
  line.Add(",\"program\":");
  line.AddString(ProgramName());
  line.Add(",\"version\":");
  line.AddString(VKUPDATE_VERSION);
  line.Add(",\"serial\":");
  // Both serial fields use the 21 bytes as read, not the shortened serialNumber, so a 21st
  // character is kept.
  AddSerialText(&line, r.identity.serialBytesAsRead);
  char hex[2 * kSerialNumberSize + 1];
  SerialHex(r.identity.serialBytesAsRead, hex);
  line.Add(",");
  line.Add(kJournalSerialHexField);
  line.Add(hex);
  // The hex digits go in without AddString's escaping, and the quote that closes them is added
  // here.
  line.Add("\"");
  line.Add(",\"bootLoaderBefore\":");
  line.AddVersion(true, r.identity.bootLoaderVersion);
  line.Add(",\"firmwareBefore\":");
  // A firmware version of 0 means none could be read, and is written as null.
  line.AddVersion(r.identity.firmwareVersion != 0, r.identity.firmwareVersion);
  AddSteps(&line, r);
  AddVersionsAfter(&line, r);
  AddBlockCopy(&line, r.blockCopy);
  line.Add("}\n");
  // A cut line yields 0, so no caller appends broken JSON.
  return line.cut ? 0 : line.length;
}

}  // namespace

void DataFilePath(const char* name, char* path, size_t size) {
  char folder[1024] = "";
  if (HasDataFolder()) Host().dataFolderPath(folder, sizeof(folder));
  // With no data folder, folder stays empty and the path is the separator followed directly by the
  // name.
  std::snprintf(path, size, "%s%c%s", folder, kPathSeparator, name);
}

void DescribeStepReason(const StepReport& report, char* text, size_t size) {
  // A copy that could not be kept is described by the folder it was meant for and the reason
  // stored in blockCopy.why, not by the usual failure description.
  if (report.failure.kind != FailureKind::kCopyNotKept) {
    DescribeStepFailure(report.failure, text, size);
    return;
  }
  char folder[1024] = "";
  if (HasDataFolder()) Host().dataFolderPath(folder, sizeof(folder));
  std::snprintf(text, size, "a copy of storage block 0 could not be written to %s: %s",
                folder[0] != 0 ? folder : "the program's data folder", report.blockCopy.why);
}

void ClearUpdateRecord() {
  gRecord = {};
}

void BeginUpdateRecord(const RecorderIdentity& identity, VersionWord offeredFirmware,
                       VersionWord requiredBootLoader) {
  // Cleared first, so no field of an earlier run survives.
  gRecord = {};
  gRecord.begun = true;
  gRecord.startSeconds = UtcSeconds();
  gRecord.identity = identity;
  gRecord.offeredFirmware = offeredFirmware;
  gRecord.requiredBootLoader = requiredBootLoader;
}

void RecordStepStart(RecordedStep step, BootLoaderMethod method) {
  gRecord.current = step;
  if (step == RecordedStep::kBootLoader) {
    gRecord.bootLoaderStep = true;
    gRecord.method = method;
  } else {
    gRecord.firmwareStep = true;
  }
}

void RecordStepOutcome(bool ok, const StepReport& report) {
  // The outcome goes to the current step; a second outcome for the same step overwrites the first.
  RecordedOutcome& outcome =
      gRecord.current == RecordedStep::kBootLoader ? gRecord.bootLoader : gRecord.firmware;
  outcome.shown = true;
  outcome.ok = ok;
  outcome.reason[0] = 0;
  if (!ok) DescribeStepReason(report, outcome.reason, sizeof(outcome.reason));
  // The block-0 note comes only from the boot loader step's report.
  if (gRecord.current == RecordedStep::kBootLoader) gRecord.blockCopy = report.blockCopy;
}

size_t FormatUpdateRecord(char* line, size_t size) {
  return Format(gRecord, line, size);
}

void FinishUpdateRecord() {
  // Nothing is added when no record was begun, i.e. the run ended before its first step, or when
  // the record was already added.
  if (!gRecord.begun || gRecord.finished) return;
  gRecord.finished = true;
  // Ended before any step's outcome: nothing was changed, since a step holds requests to end the
  // program from its first change until its outcome is shown.
  if (!gRecord.bootLoader.shown && !gRecord.firmware.shown) return;
  // Without a data folder there is no journal: nothing is appended and nothing is told.
  if (!HasDataFolder()) return;
  char line[kMaxLine];
  const size_t length = Format(gRecord, line, sizeof(line));
  // The preset reason applies when Format returns 0 and appendDataLine is never called; otherwise
  // appendDataLine supplies the reason when it fails.
  char why[kSystemReasonSize] = "the record does not fit on one line";
  if (length > 0 &&
      Host().appendDataLine(kJournalName, line, length, why, sizeof(why)) == DataFileResult::kOk)
    return;
  char path[1200];
  DataFilePath(kJournalName, path, sizeof(path));
  // The failure is reported on standard error with the journal's full path.
  Tell("%s: the record of this update could not be added to %s: %s.\n", ProgramName(), path, why);
}
