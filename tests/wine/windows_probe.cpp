// Checks of the Windows layer that need the system itself, run under Wine: the image resources
// read back through the program's own path, whole, short, missing or unreadable; the
// single-instance guard, also when its mutex may not be opened; with --hold-denied-mutex NAME, a
// mutex that no other program may open, held until standard input ends; and, with
// --ezusb, the driver link over the EZ-USB driver steps against the stand-in driver of
// fake_ezusb_driver.c (\\.\ezusb-0 another device, \\.\ezusb-1 the recorder's ids); with
// --ezusb-set STATUS KIND PENDING, how the stand-in driver meets one kind of call from then on;
// --ezusb-opens, its count of opens; --restart-wait [--paused], a restart wait for the benchmark.
#include <windows.h>
// windows.h makes ReplaceFile a name for the system's own call; the one of files.h is meant here.
#undef ReplaceFile

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "link/driver_link.h"
#include "link/ezusb_steps.h"
#include "link/records.h"
#include "platform/files.h"
#include "platform/host_services.h"
#include "platform/windows/windows_files.h"
#include "platform/windows/windows_host.h"

namespace {

int gFailures = 0;

void Expect(bool condition, const char* what) {
  std::printf("%s: %s\n", condition ? "ok  " : "FAIL", what);
  if (!condition) ++gFailures;
}

bool EndsWith(const char* text, const char* tail) {
  const size_t textLength = std::strlen(text);
  const size_t tailLength = std::strlen(tail);
  return textLength >= tailLength && _stricmp(text + textLength - tailLength, tail) == 0;
}

constexpr size_t kSize = 16384;

struct DriverCounts {
  uint32_t opens, closes, written, writeHash, lastPipe, cancels, lastShare, descriptorReads;
};

DriverCounts ReadCounts() {
  uint8_t reply[32] = {};
  (void)SendVendorRequest(kDirectionIn, 0xED, 0, 0, sizeof(reply), reply);
  return {ReadLittleEndian32(reply),      ReadLittleEndian32(reply + 4),
          ReadLittleEndian32(reply + 8),  ReadLittleEndian32(reply + 12),
          ReadLittleEndian32(reply + 16), ReadLittleEndian32(reply + 20),
          ReadLittleEndian32(reply + 24), ReadLittleEndian32(reply + 28)};
}

// The stand-in driver's count of opens, asked through the other device's name, which it never
// fails: the recorder may be away.
bool ReadOpens(uint32_t* opens) {
  const HANDLE device = CreateFileA("\\\\.\\ezusb-0", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  uint8_t block[kVendorRequestBlockSize];
  PackVendorRequestBlock(VendorRequestToDevice(kDirectionIn, 0xED, 0, 0), block);
  uint8_t reply[24] = {};
  DWORD bytes = 0;
  const bool done = DeviceIoControl(device, kIoctlVendorRequest, block, sizeof(block), reply,
                                    sizeof(reply), &bytes, nullptr) != FALSE;
  CloseHandle(device);
  *opens = ReadLittleEndian32(reply);
  return done;
}

// Tells the stand-in driver how to meet one kind of call, through the other device's name, which
// it never fails: status to fail it with, kind (a request code, 0xFF bulk, 0xFE opens), pending.
bool ConfigureDriver(uint32_t status, uint8_t kind, uint8_t pending) {
  const HANDLE device = CreateFileA("\\\\.\\ezusb-0", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  uint8_t block[kVendorRequestBlockSize];
  PackVendorRequestBlock(VendorRequestToDevice(kDirectionOut, 0xEC, 0, 0), block);
  uint8_t data[8] = {0, 0, 0, 0, kind, pending, 0, 0};
  WriteLittleEndian32(status, data);
  DWORD bytes = 0;
  const bool done = DeviceIoControl(device, kIoctlVendorRequest, block, sizeof(block), data,
                                    sizeof(data), &bytes, nullptr) != FALSE;
  CloseHandle(device);
  return done;
}

constexpr uint8_t kUnknownRequest = 0x77;  // outside the command set: the driver answers it
constexpr uint8_t kDescriptorReads = 0xFC;
constexpr uint8_t kRecorderName = 0xFB;  // pending 1: the recorder's device leaves; 0: it is back
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;  // a stalled request: refused
constexpr uint32_t kStatusNotConnected = 0xC000009D;

// How long one vendor request IN takes, in milliseconds, and how it ended.
uint64_t TimedRequest(uint8_t request, DriverResult* result) {
  uint8_t reply[8];
  const uint64_t start = GetTickCount64();
  *result = SendVendorRequest(kDirectionIn, request, 0, 0, sizeof(reply), reply);
  return GetTickCount64() - start;
}

// The device nodes that the system lists with the recorder's ids, as a test sets them: Wine lists
// none for the stand-in driver's devices.
int gNodeCount = 0;
const char* gNodeLocations[3] = {};

int ScriptedNodes(EzUsbNode* nodes, int max) {
  for (int i = 0; i < max && i < gNodeCount; ++i) {
    std::snprintf(nodes[i].location.text, sizeof(nodes[i].location.text), "%s", gNodeLocations[i]);
  }
  return gNodeCount;
}

void SetNodes(int count, const char* first = "", const char* second = "") {
  gNodeCount = count;
  gNodeLocations[0] = first;
  gNodeLocations[1] = second;
}

// Where the recorder sits, on Windows the location of the one device node with its ids, and what
// the link makes of it after a restart: the decision, with the system's list of nodes set by the
// test, against the stand-in driver's recorder.
void CheckRecorderPlace() {
  const char* kPort3 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";
  const char* kPort4 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)";
  SetEzUsbNodeLister(ScriptedNodes);
  RecorderPlace place = {};
  SetNodes(0);
  Expect(CountRecorders(nullptr, &place) == 1 && !place.known,
         "without a device node the recorder's place is unknown");
  SetNodes(2, kPort3, kPort4);
  Expect(CountRecorders(nullptr, &place) == 1 && !place.known,
         "with two nodes of the recorder's ids the place is unknown");
  SetNodes(1, kPort3);
  Expect(CountRecorders(nullptr, &place) == 1 && place.known &&
             std::strcmp(place.location.text, kPort3) == 0,
         "the one node's location path is the recorder's place");
  {
    // The place lent to the link as a run lends it, until the block ends.
    const RecorderPlaceLoan placeLent(&place);
    Expect(IsRecorderPresent(), "the recorder at its place is taken");
    SetNodes(1, kPort4);
    Expect(!IsRecorderPresent(), "after a restart, one on another port is not taken for it");
    DriverResult result = SendVendorRequest(kDirectionOut, 0x27, 0, 0, 0, nullptr);
    Expect(result == DriverResult::kGone, "and nothing is sent to it");
    SetNodes(0);
    Expect(!IsRecorderPresent(), "nor one whose node the system does not list");
    SetNodes(2, kPort3, kPort4);
    Expect(!IsRecorderPresent(), "nor one that cannot be told from a second recorder's node");
    SetNodes(1, kPort3);
    Expect(IsRecorderPresent(), "the recorder back at its place is taken again");
  }

  // A recorder that the system lists but the driver has no name for.
  const DriverSteps& steps = EzUsbDriverSteps();
  SetNodes(1, kPort3);
  Expect(steps.explainAbsence() == DriverResult::kNotBound,
         "a listed recorder without a device name: its driver is not bound");
  SetNodes(0);
  Expect(steps.explainAbsence() == DriverResult::kGone, "no listed recorder: it is gone");
  SetEzUsbNodeLister(nullptr);
  Expect(steps.explainAbsence() == DriverResult::kGone,
         "the system's own list under Wine holds no recorder");
  Expect(std::strcmp(steps.hintFor(DriverResult::kNotBound), kEzUsbNotBoundHint) == 0 &&
             std::strcmp(steps.hintFor(DriverResult::kAccessDenied), kEzUsbAccessDeniedHint) == 0 &&
             steps.hintFor(DriverResult::kGone) == nullptr,
         "the driver's hints: not bound, access denied, and none for a recorder that is gone");
  // Wine does not fail an open that the driver refuses; the error codes of one are mapped here.
  Expect(EzUsbResultOfError(ERROR_ACCESS_DENIED) == DriverResult::kAccessDenied &&
             EzUsbResultOfError(ERROR_SHARING_VIOLATION) == DriverResult::kAccessDenied,
         "a name held by another program, or without rights, is access denied");
  Expect(EzUsbResultOfError(ERROR_FILE_NOT_FOUND) == DriverResult::kGone,
         "a name that is not there is gone");
}

// How long one bulk read of 64 bytes takes, in milliseconds, and how it ended.
uint64_t TimedBulkRead(DriverResult* result, uint32_t* done) {
  uint8_t bulk[64];
  *done = 7;
  const uint64_t start = GetTickCount64();
  *result = BulkTransfer(kDirectionIn, kReadPipe, sizeof(bulk), bulk, done);
  return GetTickCount64() - start;
}

bool FullTime(uint64_t ms) {
  return ms >= kDriverCallLimitMs - 100 && ms < kDriverCallLimitMs + 2000;
}

// Every driver call is bounded: a call that the driver leaves pending is cancelled after 5 s and
// reported as timed out; after that, calls to the same recorder get 0.1 s until every pipe that
// went silent answers again.
void CheckBoundedCalls() {
  const uint32_t cancelsBefore = ReadCounts().cancels;
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "the stand-in driver takes its settings");
  DriverResult result = DriverResult::kOk;
  uint64_t ms = TimedRequest(kUnknownRequest, &result);
  std::printf("      a pending request ended after %llu ms\n", static_cast<unsigned long long>(ms));
  Expect(result == DriverResult::kTimedOut && FullTime(ms),
         "a request left pending ends as timed out after the full time");

  Expect(ConfigureDriver(0, 0xFF, 1), "bulk transfers left pending");
  uint32_t done = 0;
  ms = TimedBulkRead(&result, &done);
  std::printf("      then a pending transfer ended after %llu ms\n",
              static_cast<unsigned long long>(ms));
  Expect(result == DriverResult::kTimedOut && done == 0 && ms < 1000,
         "once a pipe has gone silent, a transfer to the same recorder gets the short time");
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "a request pending again");
  ms = TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kTimedOut && ms < 1000, "so does a request");
  Expect(ReadCounts().cancels == cancelsBefore + 3, "the driver saw each call cancelled");

  // The count request was answered on the control pipe; the read pipe is still silent.
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "a request pending again");
  ms = TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kTimedOut && ms < 1000,
         "while one pipe is still silent, the recorder keeps the short time");
  Expect(ConfigureDriver(0, 0, 0), "every call answered again");
  (void)TimedBulkRead(&result, &done);
  Expect(Succeeded(result) && done == 64, "a transfer on the silent read pipe is answered");
  (void)TimedRequest(0x26, &result);
  Expect(Succeeded(result), "a request on the silent control pipe is answered");
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "a request pending once more");
  ms = TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kTimedOut && FullTime(ms),
         "once every silent pipe has answered, a call gets the full time again");
  Expect(ConfigureDriver(0, 0, 0), "every call answered again");
  const DriverCounts counts = ReadCounts();
  Expect(counts.cancels == cancelsBefore + 5, "every pending call was cancelled");
  Expect(counts.opens == counts.closes + 1, "no device handle stays open after the timeouts");
}

// How long one presence test takes, in milliseconds, and what it found.
uint64_t TimedPresence(bool* present) {
  const uint64_t start = GetTickCount64();
  *present = IsRecorderPresent();
  return GetTickCount64() - start;
}

// What gives a silent recorder's calls the full time again, and what does not.
void CheckSilenceEnds() {
  DriverResult result = DriverResult::kOk;
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "a request pending");
  Expect(FullTime(TimedRequest(kUnknownRequest, &result)), "the control pipe goes silent");
  Expect(ConfigureDriver(kStatusUnsuccessful, kUnknownRequest, 0), "the request refused");
  (void)TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kRefused, "a refused request is refused");
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "a request pending again");
  uint64_t ms = TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kTimedOut && FullTime(ms),
         "a refusal on the silent pipe is an answer: the full time again");

  // The driver ends the cancelled call with a status of its own choosing.
  Expect(ConfigureDriver(kStatusNotConnected, kUnknownRequest, 1),
         "a pending request that the driver ends as not connected once it is cancelled");
  ms = TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kTimedOut && ms < 1000,
         "a call cancelled for its time is timed out, whatever status ends it");

  Expect(ConfigureDriver(0, kRecorderName, 1), "the recorder's device leaves the bus");
  Expect(!IsRecorderPresent(), "its name holds nothing");
  Expect(ConfigureDriver(0, kRecorderName, 0), "and comes back under the same name");
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "a request pending");
  ms = TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kTimedOut && FullTime(ms),
         "a device back under a name that was empty gets the full time");

  Expect(ConfigureDriver(0, 0, 0), "every call answered again");
  (void)TimedRequest(0x26, &result);
  Expect(Succeeded(result), "the silent control pipe answers");
  Expect(ConfigureDriver(0, kDescriptorReads, 1), "descriptor reads pending");
  bool present = true;
  ms = TimedPresence(&present);
  Expect(!present && FullTime(ms), "a descriptor read left pending ends after the full time");
  ms = TimedPresence(&present);
  Expect(!present && ms < 1000, "a descriptor read that ran out of time silences the recorder");
  Expect(ConfigureDriver(0, 0, 0), "every call answered again");
  Expect(IsRecorderPresent(), "the descriptor is read again");
  Expect(ConfigureDriver(0, kUnknownRequest, 1), "a request pending");
  ms = TimedRequest(kUnknownRequest, &result);
  Expect(result == DriverResult::kTimedOut && ms < 1000,
         "an answered descriptor read does not end the silence");
  Expect(ConfigureDriver(0, 0, 0), "every call answered again");
  (void)TimedRequest(0x26, &result);
  Expect(Succeeded(result), "a request ends it");
}

uint32_t gDeviceChanges = 0;
uint32_t DeviceChanges() {
  return gDeviceChanges;
}

// Where the system reports every device change, a search reads a name's descriptor again only
// after a report or after the name failed to open.
void CheckKeptDescriptors() {
  SetEzUsbChangeCount(DeviceChanges);
  Expect(IsRecorderPresent(), "the recorder is found, its descriptor read");
  const uint32_t reads = ReadCounts().descriptorReads;
  Expect(IsRecorderPresent() && IsRecorderPresent(), "and found again");
  Expect(ReadCounts().descriptorReads == reads,
         "without a reported change the searches read the kept descriptor");
  Expect(ConfigureDriver(kStatusNotConnected, kDescriptorReads, 0),
         "the recorder's descriptor reads fail");
  Expect(IsRecorderPresent(), "the kept descriptor still holds");
  ++gDeviceChanges;
  Expect(!IsRecorderPresent(), "after a reported change the descriptor is read again");
  Expect(ConfigureDriver(0, 0, 0), "every call answered again");
  Expect(IsRecorderPresent(), "found again, its descriptor kept");
  Expect(ConfigureDriver(0, kRecorderName, 1), "the recorder's device leaves the bus");
  Expect(!IsRecorderPresent(), "its name holds nothing");
  Expect(ConfigureDriver(0, kRecorderName, 0), "and comes back");
  Expect(ConfigureDriver(kStatusNotConnected, kDescriptorReads, 0), "its descriptor reads fail");
  Expect(!IsRecorderPresent(), "a name that was empty is read anew");
  SetEzUsbChangeCount(nullptr);
  Expect(ConfigureDriver(0, 0, 0), "every call answered again");
  const uint32_t before = ReadCounts().descriptorReads;
  Expect(IsRecorderPresent() && IsRecorderPresent(), "found twice");
  Expect(ReadCounts().descriptorReads == before + 3,
         "where the system does not report changes every search reads the descriptor");
  Expect(ReadCounts().lastShare == 0, "the recorder's name is opened without sharing writes");
}

// Every open is closed again: at the count request itself one device is open.
bool NoHandleLeft() {
  const DriverCounts counts = ReadCounts();
  return counts.opens == counts.closes + 1;
}

void CheckDriverSteps() {
  SetDriverSteps(&EzUsbDriverSteps());
  Expect(CountDevices({0x1234, 0x5679}) == 0, "ids that no device has are not found");
  Expect(IsRecorderPresent(), "the recorder's ids are found under the second device name");
  Expect(NoHandleLeft(), "the search closes the other device and the recorder again");

  uint8_t reply[40];
  std::memset(reply, 0xCC, sizeof(reply));
  Expect(Succeeded(SendVendorRequest(kDirectionIn, 0x26, 0xBEEF, 0x0102, 21, reply)),
         "a vendor request IN succeeds");
  const uint8_t inBlock[10] = {1, 2, 0, 0, 0x26, 0, 0xEF, 0xBE, 0x02, 0x01};
  Expect(std::memcmp(reply, inBlock, 10) == 0, "the driver gets the 10-byte request block");
  Expect(reply[10] == 21 && reply[11] == 0, "the reply buffer's length is the data length");
  Expect(reply[12] == 0xA0 && reply[20] == 0xA8 && reply[21] == 0xCC,
         "the reply lands in the buffer and nothing beyond its length is touched");

  uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  Expect(Succeeded(SendVendorRequest(kDirectionOut, 0x27, 0x0304, 0, sizeof(data), data)),
         "a vendor request OUT succeeds");
  uint8_t echo[76] = {};
  (void)SendVendorRequest(kDirectionIn, 0xEE, 0, 0, sizeof(echo), echo);
  const uint8_t outBlock[10] = {0, 2, 0, 0, 0x27, 0, 0x04, 0x03, 0, 0};
  Expect(std::memcmp(echo, outBlock, 10) == 0 && echo[10] == 8 && echo[11] == 0,
         "an OUT request hands over its block and its data length");
  Expect(std::memcmp(echo + 12, data, sizeof(data)) == 0 && echo[20] == 0,
         "the OUT data reaches the driver");
  Expect(Succeeded(SendVendorRequest(kDirectionOut, 0x28, 0, 0, 0, nullptr)),
         "a request without data stage succeeds");
  (void)SendVendorRequest(kDirectionIn, 0xEE, 0, 0, sizeof(echo), echo);
  Expect(echo[4] == 0x28 && echo[10] == 0 && echo[11] == 0, "it is handed over with length 0");

  static uint8_t bulk[2112 + 16];
  std::memset(bulk, 0xCC, sizeof(bulk));
  Expect(BulkReadAll(bulk, 2112) == 2112,
         "a bulk read of 2112 bytes is gathered from transfers of at most 1000 bytes");
  bool pattern = true;
  for (uint32_t i = 0; i < 2112; ++i) pattern = pattern && bulk[i] == static_cast<uint8_t>(i * 7);
  Expect(pattern && bulk[2112] == 0xCC, "the bytes read arrive in order, and no further");
  Expect(ReadCounts().lastPipe == kReadPipe, "reads go to the read pipe");

  uint32_t done = 12345;
  Expect(Succeeded(BulkTransfer(kDirectionIn, kReadPipe, 600, bulk, &done)) && done == 600,
         "one bulk transfer reports the count the driver moved");

  uint32_t hash = 0;
  for (uint32_t i = 0; i < 2112; ++i) {
    bulk[i] = static_cast<uint8_t>(i * 13 + 5);
    hash = hash * 31 + bulk[i];
  }
  Expect(BulkWriteAll(bulk, 2112) == 2112, "a bulk write of 2112 bytes completes");
  const DriverCounts counts = ReadCounts();
  Expect(counts.written == 2112 && counts.writeHash == hash,
         "the written bytes reach the driver whole and in order");
  Expect(counts.lastPipe == kWritePipe, "writes go to the write pipe");
  Expect(counts.opens == counts.closes + 1, "no device handle stays open after the transfers");
  CheckBoundedCalls();
  CheckSilenceEnds();
  CheckKeptDescriptors();
  CheckRecorderPlace();
}

// A mutex that nobody may open, not even its creator: what a copy started elevated leaves to a
// copy that is not.
HANDLE CreateDeniedMutex(const char* name) {
  static SECURITY_DESCRIPTOR descriptor;
  static ACL emptyList;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  InitializeAcl(&emptyList, sizeof(emptyList), ACL_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, &emptyList, FALSE);
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  return CreateMutexA(&attributes, TRUE, name);
}

// Another executable's images are read from its file by a UTF-8 path, whatever the folder's name:
// a copy of this program in a folder outside the ANSI code page.
void CheckCopyElsewhere(const char* ownPath, const uint8_t* expected, uint8_t* image) {
  static wchar_t ownWide[32768];
  MultiByteToWideChar(CP_UTF8, 0, ownPath, -1, ownWide, 32768);
  const wchar_t folder[] = L"Aufnahme \u03A9 \u65E5\u672C";
  CreateDirectoryW(folder, nullptr);
  const wchar_t copy[] = L"Aufnahme \u03A9 \u65E5\u672C\\probe-copy.exe";
  Expect(CopyFileW(ownWide, copy, FALSE) != FALSE, "a copy of the probe is made in that folder");
  static wchar_t fullWide[32768];
  static char full[kProgramPathSize];
  const DWORD length = GetFullPathNameW(copy, 32768, fullWide, nullptr);
  Expect(length > 0 && WideCharToMultiByte(CP_UTF8, 0, fullWide, -1, full, sizeof(full), nullptr,
                                           nullptr) > 0,
         "the copy's full path in UTF-8");
  for (int pass = 0; pass < 2; ++pass) {
    std::memset(image, 0xA5, kSize);
    Expect(WindowsReadResource(full, "FWC", image, kSize) == ResourceResult::kOk &&
               std::memcmp(image, expected, kSize) == 0,
           pass == 0 ? "the copy's resource is read whole through its UTF-8 path"
                     : "and again once its module was released");
  }
  Expect(WindowsReadResource(full, "BRC20", image, kSize) == ResourceResult::kMissing,
         "a resource the copy lacks is reported missing");
  DeleteFileW(copy);
  RemoveDirectoryW(folder);
}

// The system's mutexes, with the machine's namespace refused as a restricted user meets it: a
// Global\\ name may not be made, and none exists.
void* RefusingCreate(const char* name) {
  if (std::strncmp(name, "Global\\", 7) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return CreateMutexA(nullptr, TRUE, name);
}
void* RefusingOpen(const char* name) {
  if (std::strncmp(name, "Global\\", 7) == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return OpenMutexA(SYNCHRONIZE, FALSE, name);
}

// Where the session's namespace is the machine's (session 0), the Global\\ name opens the
// program's own mutex again.
HANDLE gSessionMutex = nullptr;
void* OneNamespaceCreate(const char* name) {
  if (std::strncmp(name, "Global\\", 7) != 0) {
    gSessionMutex = CreateMutexA(nullptr, TRUE, name);
    return gSessionMutex;
  }
  HANDLE again = nullptr;
  DuplicateHandle(GetCurrentProcess(), gSessionMutex, GetCurrentProcess(), &again, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  SetLastError(ERROR_ALREADY_EXISTS);
  return again;
}

bool Exists(const char* name) {
  const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (mutex != nullptr) CloseHandle(mutex);
  return mutex != nullptr;
}

// The guard's second mutex, in the machine's namespace: another session's copy holds it, or it
// is refused to this user and the run goes on with the session's (and says so on standard error,
// which the Wine case reads).
void CheckMachineGuard() {
  Expect(WindowsCreateGuard("VkProbeGuardBoth") == GuardResult::kCreated &&
             Exists("VkProbeGuardBoth") && Exists("Global\\VkProbeGuardBoth"),
         "the guard takes the session's name and the machine's");
  const HANDLE other = CreateMutexA(nullptr, TRUE, "Global\\VkProbeGuardOtherSession");
  Expect(other != nullptr, "another session's copy holds the machine's name");
  Expect(WindowsCreateGuard("VkProbeGuardOtherSession") == GuardResult::kAlreadyExists,
         "the machine's name held elsewhere keeps this copy out");
  const HANDLE denied = CreateDeniedMutex("Global\\VkProbeGuardOtherUser");
  Expect(denied != nullptr, "another user's copy holds the machine's name, closed to this one");
  Expect(WindowsCreateGuard("VkProbeGuardOtherUser") == GuardResult::kAlreadyExists,
         "a machine's guard that may not be opened keeps this copy out");
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Global\\VkProbeGuardNotAMutex");
  Expect(event != nullptr && WindowsCreateGuard("VkProbeGuardNotAMutex") == GuardResult::kCreated,
         "a machine's name that cannot be a mutex: the session's guard alone");
  const WindowsMutexCalls refusing = {RefusingCreate, RefusingOpen};
  SetWindowsMutexCalls(&refusing);
  Expect(WindowsCreateGuard("VkProbeGuardRefused") == GuardResult::kCreated,
         "the machine's namespace refused: the session's guard alone");
  Expect(WindowsCreateGuard("VkProbeGuardRefused") == GuardResult::kAlreadyExists,
         "and that one still keeps a second copy of the session out");
  const WindowsMutexCalls oneNamespace = {OneNamespaceCreate, RefusingOpen};
  SetWindowsMutexCalls(&oneNamespace);
  Expect(WindowsCreateGuard("VkProbeGuardSessionZero") == GuardResult::kCreated,
         "where both names are one mutex, the program's own is no other copy's");
  SetWindowsMutexCalls(nullptr);
}

// A system that keeps to MAX_PATH (one without the long-path setting): a path of 260 units or
// more that is not in its \\?\\ form is not found. Wine takes paths of any length.
bool BeyondMaxPath(const wchar_t* path) {
  return std::wcslen(path) >= MAX_PATH && std::wcsncmp(path, L"\\\\?\\", 4) != 0;
}
HANDLE ShortCreate(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (BeyondMaxPath(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}
BOOL ShortDelete(const wchar_t* path) {
  if (BeyondMaxPath(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return DeleteFileW(path);
}
DWORD ShortAttributes(const wchar_t* path) {
  if (BeyondMaxPath(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesW(path);
}
BOOL ShortMove(const wchar_t* from, const wchar_t* to, DWORD flags) {
  if (BeyondMaxPath(from) || BeyondMaxPath(to)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return MoveFileExW(from, to, flags);
}

// The system's answer for the link of the check below: Wine gives none for a name longer than
// MAX_PATH, where the system gives the name in its \\?\\ form.
std::wstring gLongTarget;
bool SameIndex(HANDLE file, const std::wstring& path) {
  const HANDLE other = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  const bool same = other != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &a) &&
                    GetFileInformationByHandle(other, &b) && a.nFileIndexLow == b.nFileIndexLow &&
                    a.nFileIndexHigh == b.nFileIndexHigh;
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  return same;
}

DWORD LongFinalPath(HANDLE file, wchar_t* path, DWORD size) {
  const DWORD length = GetFinalPathNameByHandleW(file, path, size, FILE_NAME_NORMALIZED);
  if (length != 0 || GetLastError() != ERROR_MORE_DATA || gLongTarget.size() >= size ||
      !SameIndex(file, gLongTarget)) {
    return length;
  }
  std::wcscpy(path, gLongTarget.c_str());
  return static_cast<DWORD>(gLongTarget.size());
}

// vkupdate-sim's files at a path longer than MAX_PATH, on a system that keeps to it: the folder
// (three names of 99 characters, as the Wine case makes it in the working folder, with
// linked.json in it and long-link.json, a link to that, beside it) and its files are handed to the
// system whole, also through a link.
void CheckLongPaths() {
  const WindowsPathCalls keepsToMaxPath = {ShortCreate, ShortDelete, ShortAttributes, ShortMove,
                                           LongFinalPath};
  SetWindowsPathCalls(&keepsToMaxPath);
  const std::string name = "Aufnahme-" + std::string(90, 'x');
  const std::string folder = name + "\\" + name + "\\" + name;
  static wchar_t full[32768];
  const std::wstring linked(folder.begin(), folder.end());
  GetFullPathNameW((linked + L"\\linked.json").c_str(), 32768, full, nullptr);
  gLongTarget = std::wstring(L"\\\\?\\") + full;
  const std::string file = folder + "\\state.json";
  std::string why;
  Expect(IsFolder(folder, &why), "a folder beyond MAX_PATH is seen");
  FileHold hold;
  Expect(HoldFile(file, &hold, &why) == FileHoldResult::kHeld && hold.fd >= 0,
         "a file beyond MAX_PATH is held for the run");
  Expect(ReplaceFile(file, "{\"long\": 1}", &why), "it is written whole");
  std::string content;
  int errorNumber = 0;
  Expect(ReadRegularFile(file, 100, &content, &errorNumber) == FileRead::kOk &&
             content == "{\"long\": 1}",
         "and read back");
  Expect(SameFile(file, folder + "\\.\\state.json"), "two names of it are one file");
  ReleaseFile(file, &hold, false);
  const std::string followed = FollowLinks("long-link.json");
  Expect(followed.compare(0, 4, "\\\\?\\") == 0 && EndsWith(followed.c_str(), "\\linked.json"),
         "a link to a file beyond MAX_PATH is followed to its \\\\?\\ form");
  Expect(
      ReplaceFile("long-link.json", "linked", &why) &&
          ReadRegularFile(folder + "\\linked.json", 100, &content, &errorNumber) == FileRead::kOk &&
          content == "linked",
      "the file it names gets the content");
  SetWindowsPathCalls(nullptr);
  Expect(WindowsSystemPath("C:\\short\\s.json") == "C:\\short\\s.json",
         "a short path is handed over as it is");
  const std::string share = "\\\\server\\share\\" + folder + "\\s.json";
  Expect(WindowsSystemPath(share) == "\\\\?\\UNC\\server\\share\\" + folder + "\\s.json",
         "a long path on a share in its \\\\?\\UNC form");
  // The programs declare that they take long paths (the same manifest in each).
  const HRSRC manifest = FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
  const char* text = manifest != nullptr
                         ? static_cast<const char*>(LockResource(LoadResource(nullptr, manifest)))
                         : nullptr;
  const std::string declared =
      text != nullptr ? std::string(text, SizeofResource(nullptr, manifest)) : std::string();
  Expect(declared.find("<longPathAware") != std::string::npos &&
             declared.find(">true</longPathAware>") != std::string::npos,
         "the program's manifest declares long paths");
}

void CheckGuard() {
  Expect(WindowsCreateGuard("VkProbeGuardFresh") == GuardResult::kCreated,
         "a guard name that nobody holds is created");
  Expect(WindowsCreateGuard("VkProbeGuardFresh") == GuardResult::kAlreadyExists,
         "the same name again exists already");
  const HANDLE denied = CreateDeniedMutex("VkProbeGuardDenied");
  Expect(denied != nullptr, "a mutex that nobody may open is made");
  Expect(WindowsCreateGuard("VkProbeGuardDenied") == GuardResult::kAlreadyExists,
         "a guard that may not be opened exists already");
  Expect(WindowsCreateGuard("VkProbe\\NoSuchSpace") == GuardResult::kFailed,
         "a name the system refuses for another reason is a failure, not a holder");
  CheckMachineGuard();
}

// The console window closed while a program runs, as the system delivers it: the handler on a
// thread of its own, and the process ended (exit code 99 here) once the handler returns. The
// program's own thread plays a step of stepMs milliseconds that writes the recorder (or, with
// inWrite false, a wait), with a check point every 10 ms as between two exchanges; the end hook,
// when wanted, notes in the marker file how long after the start it ran.
const char* gMarkerPath = nullptr;
ULONGLONG gStart = 0;
bool gStepDone = false;

void NoteTheEnd() {
  FILE* marker = std::fopen(gMarkerPath, "wb");
  if (marker == nullptr) return;
  std::fprintf(marker, "hook %llu ms, step %s\n", GetTickCount64() - gStart,
               gStepDone ? "done" : "not done");
  std::fclose(marker);
}

DWORD WINAPI DeliverTheClose(void*) {
  WindowsConsoleControl(CTRL_CLOSE_EVENT);
  std::printf("the system ended the program %llu ms after the event\n", GetTickCount64() - gStart);
  std::fflush(stdout);
  ExitProcess(99);
}

// A step of stepMs (in a write or not) that checks for an ending request every 10 ms, while
// deliver, on a thread of its own, ends the program as the system would.
int RunAStepWhile(LPTHREAD_START_ROUTINE deliver, bool inWrite, DWORD stepMs, bool withHook,
                  const char* marker) {
  SetHostServices(&WindowsHostServices());
  StartWindowsHost("probe");
  gMarkerPath = marker;
  if (withHook) SetWindowsEndHook(NoteTheEnd);
  if (inWrite) WindowsTakeWriteHold();
  gStart = GetTickCount64();
  CloseHandle(CreateThread(nullptr, 0, deliver, nullptr, 0, nullptr));
  while (GetTickCount64() - gStart < stepMs) {
    Sleep(10);
    WindowsActOnEndingRequest();
  }
  gStepDone = true;
  std::printf("step done after %llu ms\n", GetTickCount64() - gStart);
  std::fflush(stdout);
  if (inWrite) WindowsGiveBackWriteHold();
  std::printf("the program went on\n");
  return 0;
}

int CloseTheConsole(bool inWrite, DWORD stepMs, bool withHook, const char* marker) {
  return RunAStepWhile(DeliverTheClose, inWrite, stepMs, withHook, marker);
}

// The session ends while a program runs, as the system asks it: the question and then the end
// sent to the program's hidden window from a thread of its own, and the process ended by the
// system (exit code 99) should the program return from the end.
DWORD WINAPI EndTheSession(void*) {
  const HWND window = FindWindowW(L"VkupdateSessionEnd", nullptr);
  if (window == nullptr) {
    std::printf("no window to ask\n");
    std::fflush(stdout);
    ExitProcess(98);
  }
  const LRESULT answer = SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  std::printf("asked: %s\n", answer != FALSE ? "may end" : "refused");
  std::fflush(stdout);
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  std::printf("the system ended the program %llu ms after the event\n", GetTickCount64() - gStart);
  std::fflush(stdout);
  ExitProcess(99);
}

int EndTheSessionDuring(bool inWrite, DWORD stepMs, bool withHook, const char* marker) {
  return RunAStepWhile(EndTheSession, inWrite, stepMs, withHook, marker);
}

// The reason against a logoff, as the program sets it on its hidden window and withdraws it.
volatile LONG gReasonsShown = 0;
volatile LONG gReasonsWithdrawn = 0;
wchar_t gReasonText[128] = L"";
int NoteReasonShown(void*, const wchar_t* reason) {
  std::wcsncpy(gReasonText, reason, 127);
  InterlockedIncrement(&gReasonsShown);
  return TRUE;
}
int NoteReasonWithdrawn(void*) {
  InterlockedIncrement(&gReasonsWithdrawn);
  return TRUE;
}

// A logoff asked during a write and after it, through the hidden window (with a display): the
// reason shown against it while the write lasts, withdrawn when it ends.
int CheckShutdownReason() {
  const WindowsShutdownReasonCalls noted = {NoteReasonShown, NoteReasonWithdrawn};
  SetWindowsShutdownReasonCalls(&noted);
  SetHostServices(&WindowsHostServices());
  StartWindowsHost("probe");
  const HWND window = FindWindowW(L"VkupdateSessionEnd", nullptr);
  Expect(window != nullptr, "the program has its hidden window");
  if (window == nullptr) return 1;
  Expect(
      SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != FALSE && gReasonsShown == 0,
      "outside a write a logoff may go on, without a reason");
  WindowsTakeWriteHold();
  Expect(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == FALSE,
         "during a write a logoff is refused");
  Expect(gReasonsShown == 1 &&
             std::wcscmp(gReasonText, L"Updating the recorder. Do not turn off.") == 0,
         "with the reason shown");
  SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  Expect(gReasonsWithdrawn == 0, "a logoff given up leaves the reason while the write lasts");
  WindowsGiveBackWriteHold();
  for (int wait = 0; wait < 200 && gReasonsWithdrawn == 0; ++wait) Sleep(10);
  Expect(gReasonsWithdrawn == 1, "the reason is withdrawn when the write ends");
  Expect(
      SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) != FALSE && gReasonsShown == 1,
      "after it a logoff may go on again");
  FinishWindowsHost();
  std::printf("%d failure(s)\n", gFailures);
  return gFailures == 0 ? 0 : 1;
}

// What a console shows of the program's handling: its input mode and its title.
DWORD ConsoleInputMode() {
  const HANDLE input =
      CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (input != INVALID_HANDLE_VALUE) {
    GetConsoleMode(input, &mode);
    CloseHandle(input);
  }
  return mode;
}

std::wstring ConsoleTitle() {
  wchar_t title[512] = L"";
  GetConsoleTitleW(title, 512);
  return title;
}

int gCloseButtonCalls = 0;
bool gCloseButtonEnabled = true;
void NoteCloseButton(bool enabled) {
  ++gCloseButtonCalls;
  gCloseButtonEnabled = enabled;
}

// The console as the program sets it up for its run and puts it back, in a console of its own.
int CheckDesktop() {
  SetConsoleTitleW(L"the user's title");
  const DWORD before = ConsoleInputMode();
  Expect((before & ENABLE_QUICK_EDIT_MODE) != 0, "the user's console has QuickEdit on");
  SetWindowsCloseButton(NoteCloseButton);
  SetHostServices(&WindowsHostServices());
  StartWindowsHost("probe");
  const DWORD during = ConsoleInputMode();
  Expect((during & ENABLE_QUICK_EDIT_MODE) == 0 && (during & ENABLE_EXTENDED_FLAGS) != 0,
         "QuickEdit is off for the run");
  Expect((during | ENABLE_QUICK_EDIT_MODE) == (before | ENABLE_EXTENDED_FLAGS),
         "and nothing else of the mode changed");
  DWORD level = 0;
  DWORD flags = 0;
  Expect(GetProcessShutdownParameters(&level, &flags) && level == 0x100 && flags == 0,
         "the program is asked last of the applications at a logoff");
  Expect(gCloseButtonCalls == 0 && !WindowsWriteIsHeld(), "outside the write nothing is greyed");
  WindowsTakeWriteHold();
  Expect(WindowsWriteIsHeld(), "the write hold is taken");
  Expect(gCloseButtonCalls == 1 && !gCloseButtonEnabled, "the close button is greyed");
  Expect(ConsoleTitle() == L"Updating the recorder - do not close this window",
         "the title says that the recorder is being updated");
  WindowsGiveBackWriteHold();
  Expect(gCloseButtonCalls == 2 && gCloseButtonEnabled, "the close button is given back");
  Expect(ConsoleTitle() == L"the user's title", "the user's title is put back");
  FinishWindowsHost();
  Expect(ConsoleInputMode() == before, "the user's input mode is put back at the end");
  Expect(gCloseButtonCalls == 2, "and the close button is left as it is");
  std::printf("%d failure(s)\n", gFailures);
  return gFailures == 0 ? 0 : 1;
}

void ShowConsoleState() {
  std::printf("mode %lx title %ls\n", static_cast<unsigned long>(ConsoleInputMode()),
              ConsoleTitle().c_str());
  std::fflush(stdout);
}

BOOL WINAPI LeaveCtrlCToTheProgram(DWORD) {
  return TRUE;
}

// Runs a program in this console and shows the console's state before and after it: what the
// program leaves, however it ended. A Ctrl+C typed meanwhile is the program's alone.
int AroundProgram(int argc, char** argv) {
  SetConsoleCtrlHandler(LeaveCtrlCToTheProgram, TRUE);
  std::string line;
  for (int i = 2; i < argc; ++i) line += std::string(i > 2 ? " \"" : "\"") + argv[i] + "\"";
  SetConsoleTitleW(L"the user's title");
  ShowConsoleState();
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit %lx\n", static_cast<unsigned long>(code));
  ShowConsoleState();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--desktop") == 0) return CheckDesktop();
  if (argc == 2 && std::strcmp(argv[1], "--shutdown-reason") == 0) return CheckShutdownReason();
  if (argc > 2 && std::strcmp(argv[1], "--console-around") == 0) return AroundProgram(argc, argv);
  if (argc > 5 && std::strcmp(argv[1], "--end-session") == 0) {
    return EndTheSessionDuring(std::strcmp(argv[2], "write") == 0,
                               static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)),
                               std::strcmp(argv[4], "hook") == 0, argv[5]);
  }
  if (argc > 5 && std::strcmp(argv[1], "--close-console") == 0) {
    return CloseTheConsole(std::strcmp(argv[2], "write") == 0,
                           static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)),
                           std::strcmp(argv[4], "hook") == 0, argv[5]);
  }
  if (argc > 2 &&
      (std::strcmp(argv[1], "--hold-denied-mutex") == 0 ||
       std::strcmp(argv[1], "--hold-mutex") == 0 || std::strcmp(argv[1], "--hold-event") == 0)) {
    // Holds an object of that name until standard input ends: a mutex that no other program may
    // open, a mutex, or an event.
    const HANDLE held =
        std::strcmp(argv[1], "--hold-denied-mutex") == 0 ? CreateDeniedMutex(argv[2])
        : std::strcmp(argv[1], "--hold-mutex") == 0      ? CreateMutexA(nullptr, TRUE, argv[2])
                                                    : CreateEventA(nullptr, TRUE, FALSE, argv[2]);
    std::printf("%s\n", held != nullptr ? "held" : "not held");
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    }
    return held != nullptr ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "--ezusb-set") == 0) {
    const bool set = ConfigureDriver(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                                     static_cast<uint8_t>(std::strtoul(argv[3], nullptr, 0)),
                                     static_cast<uint8_t>(std::strtoul(argv[4], nullptr, 0)));
    return set ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--ezusb-opens") == 0) {
    uint32_t opens = 0;
    if (!ReadOpens(&opens)) return 1;
    std::printf("%u\n", static_cast<unsigned>(opens));
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--restart-wait") == 0) {
    // A restart wait of the updater over the EZ-USB driver steps, sleeping as vkupdate.exe's
    // waits do (with --paused: pausing 1 ms after each presence test, as they did before); the
    // stand-in driver's recorder stays on the bus, so the wait lasts its first phase's 60 s.
    SetHostServices(&WindowsHostServices());
    SetDriverSteps(&EzUsbDriverSteps());
    if (argc == 2) StartWindowsDeviceWatch();
    std::printf("waiting\n");
    std::fflush(stdout);
    return WaitForRestart() == RestartOutcome::kStayed ? 0 : 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--ezusb") == 0) {
    SetHostServices(&WindowsHostServices());
    CheckDriverSteps();
    std::printf("%d failure(s)\n", gFailures);
    return gFailures == 0 ? 0 : 1;
  }
  static char path[kProgramPathSize];
  Expect(WindowsGetProgramPath(path, sizeof(path)) && EndsWith(path, "\\vk_windows_probe.exe"),
         "the program path is the full path of the executable");
  char tiny[8];
  Expect(!WindowsGetProgramPath(tiny, sizeof(tiny)) && tiny[0] == 0,
         "a path that does not fit is refused, not cut");

  static uint8_t expected[kSize];
  FILE* file = std::fopen(VK_PROBE_IMAGE_FILE, "rb");
  const bool haveFile = file != nullptr && std::fread(expected, 1, kSize, file) == kSize;
  if (file != nullptr) std::fclose(file);
  Expect(haveFile, "the image file that the resource was built from is readable");

  static uint8_t image[kSize];
  std::memset(image, 0xA5, sizeof(image));
  Expect(WindowsReadResource(path, "FWC", image, kSize) == ResourceResult::kOk &&
             std::memcmp(image, expected, kSize) == 0,
         "a whole resource is copied byte for byte");
  std::memset(image, 0xA5, sizeof(image));
  Expect(WindowsReadResource(path, "fwc", image, kSize) == ResourceResult::kOk &&
             std::memcmp(image, expected, kSize) == 0,
         "the same resource is read again; names ignore case");
  Expect(WindowsReadResource(path, "SHORT", image, kSize) == ResourceResult::kShort,
         "a resource shorter than the image is reported short");
  Expect(WindowsReadResource(path, "BRC20", image, kSize) == ResourceResult::kMissing,
         "a resource that is not there is reported missing");
  Expect(WindowsReadResource("Z:\\no\\such\\folder\\program.exe", "FWC", image, kSize) ==
             ResourceResult::kUnreadable,
         "an executable that cannot be loaded is reported unreadable");
  Expect(WindowsReadResource("", "FWC", image, kSize) == ResourceResult::kUnreadable,
         "an empty program path is reported unreadable");
  CheckCopyElsewhere(path, expected, image);

  CheckGuard();
  CheckLongPaths();

  std::printf("%d failure(s)\n", gFailures);
  return gFailures == 0 ? 0 : 1;
}
