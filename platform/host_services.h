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
};

void SetHostServices(const HostServices* services);
const HostServices& Host();
// The pause of a wait after a presence test that did not give the wanted answer.
void WaitForChange(bool keys);
