// The console and process services that the updater needs from the system, as one table of
// function pointers chosen when the program starts: the Linux terminal, the Windows console, or a
// scripted console in tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the program's own path, in UTF-8: a path is never cut (on Windows the longest path the
// system takes, 32767 UTF-16 units of up to 3 bytes each; PATH_MAX on Linux).
#if defined(_WIN32)
inline constexpr size_t kProgramPathSize = 32767 * 3 + 1;
#else
inline constexpr size_t kProgramPathSize = 4096;
#endif

enum class GuardResult { kCreated, kAlreadyExists, kFailed };

enum class ResourceResult { kOk, kMissing, kShort, kUnreadable };

enum class DataFileResult : uint8_t { kOk, kExists, kFailed };
// Room for the system's reason of a failed file operation, in its own words.
inline constexpr size_t kSystemReasonSize = 192;
// Room for the name of a file in the data folder, with its zero byte.
inline constexpr size_t kDataFileNameSize = 96;

struct HostServices {
  // One message to standard output, written through before the call returns.
  void (*writeOutput)(const char* text, size_t length);
  // One message to standard error (never part of the console text that the dialogue prints).
  void (*writeError)(const char* text, size_t length);
  // The next code of the console key read; waits for a key press.
  uint16_t (*readKeyCode)();
  // True when a key press is waiting; consumes nothing.
  bool (*keyWaiting)();
  // Creates the named single-instance guard, held until the process ends.
  GuardResult (*createGuard)(const char* name);
  // The full path of the program's own executable, in UTF-8; false when the system cannot tell.
  bool (*getProgramPath)(char* path, size_t size);
  void (*pauseMs)(uint32_t milliseconds);
  // A monotonic clock in milliseconds.
  uint64_t (*nowMs)();
  // Copies the named image resource of the executable at programPath into image (size bytes); the
  // running program's own when programPath is its path.
  ResourceResult (*readResource)(const char* programPath, const char* name, uint8_t* image,
                                 size_t size);
  // Copies the record of the images' digests that the build put beside them in the executable at
  // programPath (text in sha256sum's format, at most capacity bytes) and sets its length; a
  // longer record is kUnreadable. Null only where the images come from a place that keeps no
  // digests (vkupdate-sim's --images folder without SHA256SUMS): they are then read unchecked.
  ResourceResult (*readDigestRecord)(const char* programPath, char* text, size_t capacity,
                                     size_t* length);
  // The platform's half of the write hold (update/write_hold.h): ending requests (SIGTERM,
  // Ctrl+C and the like) wait while it is taken. take ends the process by a request kept from
  // before; giveBack ends it by one that came in meanwhile (the terminal put back as it was
  // found). Neither returns then.
  void (*takeWriteHold)();
  void (*giveBackWriteHold)();
  // Optional. Sleeps between two presence tests of a wait until something can have changed: a key
  // came in (when keys), the system's list of USB devices changed, or a fallback time passed.
  // Without it a wait pauses 1 ms after each test.
  void (*waitForChange)(bool keys);
  // Optional. True when the console closes with the program (on Windows a console of its own, as
  // when the program was started from Explorer): an end that has not asked for a key yet waits
  // for one, so that its message can be read. Without it, nothing waits.
  bool (*consoleClosesAtEnd)();
  // Optional. Called once by a restart wait that goes long, with the longest time it may still
  // take. Not the platform's: a run sets it in its own copy of the table, for its own length.
  void (*restartWaitIsLong)(uint64_t remainingMs);

  // Optional, all five or none: the program's data folder. A copy of storage block 0 is kept there
  // before the block is erased, and each run that changes the recorder adds a line to the record
  // of updates. Names are plain file names in that folder.
  // The folder as the user is told it, in UTF-8; empty when the system names none.
  void (*dataFolderPath)(char* path, size_t size);
  // Writes a file that does not exist yet, whole, flushed to the disk with its folder (made when
  // it is missing and the program may make it). A file that could not be written whole is
  // removed. kExists when the name is taken; kFailed with the system's reason in why.
  DataFileResult (*writeNewDataFile)(const char* name, const uint8_t* bytes, size_t size, char* why,
                                     size_t whySize);
  // Adds one line (its line feed included) to the end of the file, made when missing, with one
  // write, flushed: the line is there whole or not at all.
  DataFileResult (*appendDataLine)(const char* name, const char* line, size_t length, char* why,
                                   size_t whySize);
  // Calls visit with the name of each regular file in the folder; none when there is no folder.
  void (*listDataFiles)(void (*visit)(const char* name, void* context), void* context);
  // Reads at most size bytes of a regular file from offset: got is the count read, fileSize the
  // file's whole size. False when it cannot be read.
  bool (*readDataFile)(const char* name, uint64_t offset, uint8_t* bytes, size_t size, size_t* got,
                       uint64_t* fileSize);
  // Optional. The wall clock: seconds since 1970-01-01 00:00:00 UTC. It names and dates the copies
  // and the record; 0 without it.
  int64_t (*utcSeconds)();
  // Optional. Called, outside any signal handler, right before the process ends by an ending
  // request (one held through a write included): the run finishes its record of the update
  // there. Not the platform's: a run sets it in its own copy of the table, for its own length.
  void (*runEndsByRequest)();
};

void SetHostServices(const HostServices* services);
const HostServices& Host();
// The pause of a wait after a presence test that did not give the wanted answer.
void WaitForChange(bool keys);
// Whether the services name a data folder for the program's copies and record.
bool HasDataFolder();
// The wall clock of the services, 0 without one.
int64_t UtcSeconds();
// Lets the run finish its record before the process ends by an ending request; the platform
// calls it (outside any signal handler) right before such an end.
void RunEndsByRequest();
