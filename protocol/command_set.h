// The recorder's vendor-request command set and the two version queries.
//
// kCommandSet below is the one description of every request: its code, name, direction, length,
// what its value may carry and the place that its failures name. The functions at the end send
// each request as its row says; the failure words, the simulated recorder's rules and answers and
// the tests' map of the procedures read the same rows, and the build stops where one of them
// leaves a request out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "link/driver_steps.h"
#include "link/records.h"
#include "protocol/code_memory.h"
#include "protocol/step_failure.h"
#include "protocol/storage.h"

// Major version in the high byte, minor in the low byte; 0 means no version.
using VersionWord = uint16_t;

inline constexpr VersionWord kFallbackBootLoaderVersion = 0x0100;
inline constexpr VersionWord kCodeMemoryBootLoaderVersion = 0x0200;

inline constexpr int kSerialNumberSize = 21;
struct SerialNumber {
  uint8_t bytes[kSerialNumberSize];
};

// --- The requests ---------------------------------------------------------------------------

inline constexpr uint8_t kReadCodeMemory = 0x20;
inline constexpr uint8_t kWriteCodeMemory = 0x21;
inline constexpr uint8_t kEraseCodePage = 0x22;
inline constexpr uint8_t kRestartRecorder = 0x23;
inline constexpr uint8_t kGetBootLoaderVersion = 0x24;
inline constexpr uint8_t kFirmwareLoadDone = 0x26;
inline constexpr uint8_t kPostUpdateRequest = 0xB1;
inline constexpr uint8_t kGetSerialNumber = 0xC1;
inline constexpr uint8_t kSetSerialNumber = 0xC2;
inline constexpr uint8_t kConfirmBootLoader = 0xC5;
inline constexpr uint8_t kGetFirmwareVersion = 0xC6;
inline constexpr uint8_t kStorageEraseBlock = 0xD1;
inline constexpr uint8_t kStorageGetStatus = 0xD2;
inline constexpr uint8_t kStorageReadPages = 0xE0;
inline constexpr uint8_t kStorageWritePages = 0xE1;

// What a request's value carries; the index is 0 in every request.
enum class RequestValue : uint8_t {
  kZero,
  kCodeAddress,  // any code-memory address whose data stage lies in code memory
  kCodeChunk,    // a chunk of the programmed pages: page x 512 + chunk x 64
  kCodePage,     // a programmed page: page x 512
};

// The place in the recorder that a failure of the request names.
enum class RequestPlace : uint8_t {
  kNone,
  kCodePage,      // "code page 3"
  kCodeChunk,     // "code page 3, chunk 5"
  kStoragePages,  // "storage page 9", "storage pages 0 to 63"
};

// Laid out for reading the table below, which is read while the program is built.
struct CommandRow {  // NOLINT(clang-analyzer-optin.performance.Padding)
  uint8_t code;
  const char* name;
  uint8_t direction;  // kDirectionIn (device to host) or kDirectionOut
  uint16_t length;    // of the data stage, in bytes: the only length the request takes
  RequestValue value;
  RequestPlace place;
};

inline constexpr CommandRow kCommandSet[] = {
    {kReadCodeMemory, "ReadCodeMemory", kDirectionIn, 64, RequestValue::kCodeAddress,
     RequestPlace::kNone},
    {kWriteCodeMemory, "WriteCodeMemory", kDirectionOut, kCodeChunkSize, RequestValue::kCodeChunk,
     RequestPlace::kCodeChunk},
    {kEraseCodePage, "EraseCodePage", kDirectionIn, 2, RequestValue::kCodePage,
     RequestPlace::kCodePage},
    {kRestartRecorder, "RestartRecorder", kDirectionIn, 0, RequestValue::kZero,
     RequestPlace::kNone},
    {kGetBootLoaderVersion, "GetBootLoaderVersion", kDirectionIn, sizeof(VersionWord),
     RequestValue::kZero, RequestPlace::kNone},
    {kFirmwareLoadDone, "FirmwareLoadDone", kDirectionIn, 4, RequestValue::kZero,
     RequestPlace::kNone},
    {kPostUpdateRequest, "PostUpdateRequest", kDirectionIn, 4, RequestValue::kZero,
     RequestPlace::kNone},
    {kGetSerialNumber, "GetSerialNumber", kDirectionIn, kSerialNumberSize, RequestValue::kZero,
     RequestPlace::kNone},
    {kSetSerialNumber, "SetSerialNumber", kDirectionOut, kSerialNumberSize, RequestValue::kZero,
     RequestPlace::kNone},
    {kConfirmBootLoader, "ConfirmBootLoader", kDirectionIn, 1, RequestValue::kZero,
     RequestPlace::kNone},
    {kGetFirmwareVersion, "GetFirmwareVersion", kDirectionIn, sizeof(VersionWord),
     RequestValue::kZero, RequestPlace::kNone},
    {kStorageEraseBlock, "StorageEraseBlock", kDirectionOut, kStorageEraseRequestSize,
     RequestValue::kZero, RequestPlace::kNone},
    {kStorageGetStatus, "StorageGetStatus", kDirectionIn, 1, RequestValue::kZero,
     RequestPlace::kNone},
    {kStorageReadPages, "StorageReadPages", kDirectionOut, kStoragePageRequestSize,
     RequestValue::kZero, RequestPlace::kStoragePages},
    {kStorageWritePages, "StorageWritePages", kDirectionOut, kStoragePageRequestSize,
     RequestValue::kZero, RequestPlace::kStoragePages},
};

inline constexpr size_t kCommandCount = std::size(kCommandSet);

// The index of a code's row, or kCommandCount for a code outside the command set. An index, not
// a pointer: a pointer into the table is no constant to compare in a sanitizer build.
constexpr size_t CommandIndex(uint8_t code) {
  size_t i = 0;
  while (i < kCommandCount && kCommandSet[i].code != code) ++i;
  return i;
}

// The row of a code, or null for a code outside the command set.
inline const CommandRow* FindCommand(uint8_t code) {
  const size_t i = CommandIndex(code);
  return i < kCommandCount ? &kCommandSet[i] : nullptr;
}

// Never defined: reaching it while the program is built stops the build.
[[noreturn]] void RequestOutsideTheCommandSet();

// The row of a request named in the program's code, looked up while it is built: only where a
// constant is needed (a constexpr value, an array's size, a static_assert), so that a code outside
// the table stops the build there.
constexpr const CommandRow& Command(uint8_t code) {
  const size_t i = CommandIndex(code);
  if (i >= kCommandCount) RequestOutsideTheCommandSet();
  return kCommandSet[i];
}

constexpr bool CommandSetIsWellFormed() {
  for (size_t i = 0; i < kCommandCount; ++i) {
    const CommandRow& row = kCommandSet[i];
    if (row.name == nullptr || row.name[0] == 0) return false;
    if (row.direction != kDirectionIn && row.direction != kDirectionOut) return false;
    // An address names where its data stage lies; a request without data has nothing there.
    if (row.value != RequestValue::kZero && row.length == 0) return false;
    for (size_t j = i + 1; j < kCommandCount; ++j)
      if (kCommandSet[j].code == row.code) return false;
  }
  return true;
}
static_assert(CommandSetIsWellFormed(), "each request once, with a name and a direction");

// The command set's name of a request code ("WriteCodeMemory"); "request" for a code outside it.
const char* RequestName(uint8_t request);

// --- What the program learns of the recorder ---------------------------------------------------

// What the program learns of the recorder at the start of a run.
struct RecorderIdentity {
  VersionWord bootLoaderVersion;
  VersionWord firmwareVersion;
  // The serial number as a text: at most 20 characters and a zero byte, as the run shows it.
  SerialNumber serialNumber;
  // The bytes: all 21 as the recorder gave them. A serial number that the upkeep once lengthened
  // to 21 characters fills all of them, one more than the text keeps; these go back whenever the
  // upkeep leaves the text as it is, so that last character is never lost.
  SerialNumber serialBytesAsRead;
};

inline constexpr uint16_t kSerialCodeAddress = 0x2A00;  // first address behind the code pages
inline constexpr int kSerialOffsetInCodeReply = 7;
inline constexpr int kCodeMemoryReplySize = Command(kReadCodeMemory).length;

inline uint8_t MajorOf(VersionWord version) {
  return static_cast<uint8_t>(version >> 8);
}
inline uint8_t MinorOf(VersionWord version) {
  return static_cast<uint8_t>(version & 0xFF);
}

[[nodiscard]] VersionWord QueryFirmwareVersion();
// A failed GetBootLoaderVersion is kept in failure.
[[nodiscard]] VersionWord QueryBootLoaderVersion(StepFailure* failure);

// One function per request of the command set, each with the driver call's result. The callers
// decide which results count; one that is not examined is discarded visibly.
DriverResult ReadCodeMemory(uint16_t address, uint8_t reply[kCodeMemoryReplySize]);
DriverResult WriteCodeMemory(uint16_t address, const uint8_t chunk[kCodeChunkSize]);
// The 2-byte reply is dropped.
DriverResult EraseCodePage(uint16_t address);
DriverResult RestartRecorder();
// The 4-byte reply is dropped.
DriverResult FirmwareLoadDone();
DriverResult PostUpdateRequest();
// The reply lands in the field as it arrives.
DriverResult GetSerialNumber(SerialNumber* serialNumber);
DriverResult SetSerialNumber(const SerialNumber& serialNumber);
// The reply byte, when one arrives, replaces *result.
DriverResult ConfirmBootLoader(uint8_t* result);
DriverResult StorageEraseBlock(const uint8_t record[kStorageEraseRequestSize]);
DriverResult StorageGetStatus(uint8_t* status);
// The set-up of a page transfer: kStorageReadPages or kStorageWritePages, with its page record.
DriverResult StoragePagesSetUp(uint8_t request, const uint8_t record[kStoragePageRequestSize]);
