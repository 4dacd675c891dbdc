#include "update/block_copy.h"

#include <cstdio>
#include <cstring>

#include "platform/host_services.h"
#include "protocol/storage.h"
#include "update/utc_time.h"

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr char kPrefix[] = "block0-";
constexpr char kSuffix[] = ".bin";
// "YYYYMMDDTHHMMSSZ"
constexpr size_t kStampLength = 16;
// Names of one second tried before the copy gives up: more would be a folder that lies.
constexpr int kMaxSequence = 99;
// The copies of one recorder looked at, newest first.
constexpr int kMaxCandidates = 64;
constexpr size_t kMaxJournalLine = 4096;

size_t SerialLength(const SerialNumber& serial) {
  size_t length = 0;
  while (length < kSerialNumberSize && serial.bytes[length] != 0) ++length;
  return length;
}

bool IsNameByte(uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-';
}

// Whether the name stands for this serial number alone: no byte of it was replaced.
bool NameIsExact(const SerialNumber& serial) {
  for (size_t i = 0; i < SerialLength(serial); ++i)
    if (!IsNameByte(serial.bytes[i])) return false;
  return true;
}

void Stamp(int64_t seconds, char stamp[kStampLength + 1]) {
  const UtcTime t = UtcTimeOf(seconds);
  // Each field in its own width, whatever a clock far off says.
  char text[64];
  std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02dZ",
                static_cast<int>((t.year % 10000 + 10000) % 10000), t.month % 100, t.day % 100,
                t.hour % 100, t.minute % 100, t.second % 100);
  std::memcpy(stamp, text, kStampLength);
  stamp[kStampLength] = 0;
}

void CopyName(const SerialNumber& serial, const char* stamp, int sequence,
              char name[kDataFileNameSize]) {
  char safe[kSerialNumberSize + 1];
  SerialForFileName(serial, safe);
  if (sequence <= 1) {
    std::snprintf(name, kDataFileNameSize, "%s%s-%s%s", kPrefix, safe, stamp, kSuffix);
  } else {
    std::snprintf(name, kDataFileNameSize, "%s%s-%s-%d%s", kPrefix, safe, stamp, sequence, kSuffix);
  }
}

// A copy's place in time: its stamp, then its sequence within the second.
struct CopyKey {
  char stamp[kStampLength + 1];
  int sequence;
};

bool Newer(const CopyKey& a, const CopyKey& b) {
  const int byStamp = std::strcmp(a.stamp, b.stamp);
  return byStamp != 0 ? byStamp > 0 : a.sequence > b.sequence;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the key of a name "<prefix><stamp>[-N].bin"; false for any other name.
bool ParseCopyName(const char* name, const char* prefix, CopyKey* key) {
  const size_t prefixLength = std::strlen(prefix);
  if (std::strncmp(name, prefix, prefixLength) != 0) return false;
  const char* rest = name + prefixLength;
  for (size_t i = 0; i < kStampLength; ++i) {
    const char c = rest[i];
    const bool fits = i == 8 ? c == 'T' : (i == kStampLength - 1 ? c == 'Z' : IsDigit(c));
    if (!fits) return false;
  }
  std::memcpy(key->stamp, rest, kStampLength);
  key->stamp[kStampLength] = 0;
  rest += kStampLength;
  key->sequence = 1;
  if (*rest == '-') {
    ++rest;
    int sequence = 0;
    int digits = 0;
    for (; IsDigit(*rest) && digits < 3; ++rest, ++digits) sequence = sequence * 10 + (*rest - '0');
    if (digits == 0 || sequence < 2 || IsDigit(*rest)) return false;
    key->sequence = sequence;
  }
  return std::strcmp(rest, kSuffix) == 0;
}

struct Candidate {
  CopyKey key;
  char name[kDataFileNameSize];
};

// The copies of one recorder in the folder, newest first, at most kMaxCandidates of them.
struct CandidateList {
  char prefix[kDataFileNameSize];
  Candidate items[kMaxCandidates];
  int count;
};

void AddCandidate(const char* name, void* context) {
  auto* list = static_cast<CandidateList*>(context);
  Candidate candidate;
  if (std::strlen(name) >= kDataFileNameSize || !ParseCopyName(name, list->prefix, &candidate.key))
    return;
  std::snprintf(candidate.name, sizeof(candidate.name), "%s", name);
  int at = list->count;
  while (at > 0 && Newer(candidate.key, list->items[at - 1].key)) --at;
  if (at >= kMaxCandidates) return;
  const int last = list->count < kMaxCandidates ? list->count : kMaxCandidates - 1;
  for (int i = last; i > at; --i) list->items[i] = list->items[i - 1];
  list->items[at] = candidate;
  if (list->count < kMaxCandidates) ++list->count;
}

// The page read lacks what the copy holds: each byte is erased or as in the copy, and the two
// differ (so some byte is erased where the copy holds data; a copy whose page 0 is erased never
// qualifies).
bool PageLacksCopy(const uint8_t* read, const uint8_t* copy) {
  bool differs = false;
  for (size_t i = 0; i < kStoragePageSize; ++i) {
    if (read[i] == copy[i]) continue;
    if (read[i] != kErased) return false;
    differs = true;
  }
  return differs;
}

// Whether one line of the record of updates ties the copy name to the serial number.
bool LineTies(const char* line, const char* serialField, const char* copyField) {
  return std::strstr(line, serialField) != nullptr && std::strstr(line, copyField) != nullptr;
}

// Whether the record of updates has a line that ties the copy to the serial number.
bool RecordTies(const char* name, const SerialNumber& serial) {
  char hex[2 * kSerialNumberSize + 1];
  SerialHex(serial, hex);
  char serialField[sizeof(kJournalSerialHexField) + sizeof(hex) + 1];
  std::snprintf(serialField, sizeof(serialField), "%s%s\"", kJournalSerialHexField, hex);
  char copyField[sizeof(kJournalCopyField) + kDataFileNameSize + 1];
  std::snprintf(copyField, sizeof(copyField), "%s%s\"", kJournalCopyField, name);

  char line[kMaxJournalLine + 1];
  size_t lineLength = 0;
  bool lineTooLong = false;
  uint8_t chunk[16384];
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    uint64_t size = 0;
    if (!Host().readDataFile(kJournalName, offset, chunk, sizeof(chunk), &got, &size) || got == 0)
      break;
    offset += got;
    for (size_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        line[lineLength] = 0;
        if (!lineTooLong && LineTies(line, serialField, copyField)) return true;
        lineLength = 0;
        lineTooLong = false;
      } else if (lineLength < kMaxJournalLine) {
        line[lineLength++] = static_cast<char>(chunk[i]);
      } else {
        lineTooLong = true;
      }
    }
  }
  return false;
}

// Reads page 0 of a copy that is a whole block; false for anything else.
bool ReadCopyPageZero(const char* name, uint8_t* page) {
  size_t got = 0;
  uint64_t size = 0;
  return Host().readDataFile(name, 0, page, kStoragePageSize, &got, &size) &&
         got == kStoragePageSize && size == kStorageBlockSize;
}

}  // namespace

void SerialForFileName(const SerialNumber& serial, char name[kSerialNumberSize + 1]) {
  const size_t length = SerialLength(serial);
  for (size_t i = 0; i < length; ++i)
    name[i] = IsNameByte(serial.bytes[i]) ? static_cast<char>(serial.bytes[i]) : '_';
  name[length] = 0;
}

void SerialHex(const SerialNumber& serial, char hex[2 * kSerialNumberSize + 1]) {
  static const char kDigits[] = "0123456789abcdef";
  const size_t length = SerialLength(serial);
  for (size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[serial.bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[serial.bytes[i] & 0x0F];
  }
  hex[2 * length] = 0;
}

bool KeepBlockCopy(const uint8_t* block, const SerialNumber& serial, BlockCopyNote* note) {
  note->copyName[0] = 0;
  note->why[0] = 0;
  if (!HasDataFolder()) {
    std::snprintf(note->why, sizeof(note->why), "the program has no folder for its data");
    return false;
  }
  char stamp[kStampLength + 1];
  Stamp(UtcSeconds(), stamp);
  for (int sequence = 1; sequence <= kMaxSequence; ++sequence) {
    char name[kDataFileNameSize];
    CopyName(serial, stamp, sequence, name);
    switch (Host().writeNewDataFile(name, block, kStorageBlockSize, note->why, sizeof(note->why))) {
      case DataFileResult::kOk:
        std::snprintf(note->copyName, sizeof(note->copyName), "%s", name);
        return true;
      case DataFileResult::kExists:
        continue;
      case DataFileResult::kFailed:
        return false;
    }
  }
  std::snprintf(note->why, sizeof(note->why), "every name for a copy of this second is taken");
  return false;
}

bool FindLostPageZero(uint8_t* page, const SerialNumber& serial, char from[kDataFileNameSize]) {
  from[0] = 0;
  // An unread serial number cannot tell one recorder's copies from another's.
  if (!HasDataFolder() || SerialLength(serial) == 0) return false;
  CandidateList list;
  list.count = 0;
  char safe[kSerialNumberSize + 1];
  SerialForFileName(serial, safe);
  std::snprintf(list.prefix, sizeof(list.prefix), "%s%s-", kPrefix, safe);
  Host().listDataFiles(AddCandidate, &list);
  const bool exact = NameIsExact(serial);
  uint8_t copy[kStoragePageSize];
  for (int i = 0; i < list.count; ++i) {
    const char* name = list.items[i].name;
    if (!ReadCopyPageZero(name, copy) || !PageLacksCopy(page, copy)) continue;
    if (!exact && !RecordTies(name, serial)) continue;
    std::memcpy(page, copy, sizeof(copy));
    std::snprintf(from, kDataFileNameSize, "%s", name);
    return true;
  }
  return false;
}
