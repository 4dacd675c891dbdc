// The Linux console and process services: keys from the controlling terminal, the terminal's
// settings kept and restored, the ending signals, the single-instance guard, images read back
// from the ELF file.
#pragma once

#include "platform/host_services.h"

// The first call of a program, before anything opens a file: descriptors 0 to 2 that are closed
// get /dev/null (so that no file or device lands on them and receives the messages), SIGPIPE is
// ignored (output that goes away is dropped, the run goes on), and the program's own file is
// opened for the images, so that replacing or deleting it during the run changes nothing.
void StartLinuxProcess();
// Opens the terminal, turns canonical mode, echo and flow control off, and installs the
// handlers of the ending and job-control signals (not over a signal ignored at start).
// programName begins the line that a held signal writes on standard error. Call once before the
// first message.
void StartLinuxHost(const char* programName);
// Puts the terminal back as it was found; safe to call more than once, also from a signal
// handler.
void RestoreLinuxTerminal();
const HostServices& LinuxHostServices();

// A function that runs in normal context before the process ends by a signal (the simulated
// recorder's program saves its files there). With it, a signal outside the write hold is kept and
// acted on at the next check point: the key read, the pause, LinuxActOnEndingRequest and the
// start and end of the hold.
void SetLinuxEndHook(void (*hook)());
// A check point: ends the process by a signal that came in and waits, the end hook first.
void LinuxActOnEndingRequest();

// What tells the waits of a program that the system's USB devices changed (vkupdate's libusb
// hotplug events): descriptors to watch and a function that takes in what they report. With one,
// a wait sleeps until a key comes in, a descriptor reports, or longestSleepMs passed. Without
// one (vkupdate-sim), a wait pauses 1 ms after each presence test.
struct LinuxDeviceWatch {
  // Fills at most max entries; returns the count.
  int (*descriptors)(struct pollfd* fds, int max);
  // Takes in what the descriptors report, without blocking. True when a device that the waits look
  // for came or went since the last call: the wait then ends without sleeping.
  bool (*takeEvents)();
  uint32_t longestSleepMs;
};
void SetLinuxDeviceWatch(const LinuxDeviceWatch* watch);
void LinuxWaitForChange(bool keys);

// The pieces, also used by other builds on Linux (the simulated recorder's program, tests).
void LinuxWriteOutput(const char* text, size_t length);
void LinuxWriteError(const char* text, size_t length);
uint16_t LinuxReadKeyCode();
bool LinuxKeyWaiting();
GuardResult LinuxCreateGuard(const char* name);
bool LinuxGetProgramPath(char* path, size_t size);
void LinuxPauseMs(uint32_t milliseconds);
uint64_t LinuxNowMs();
void LinuxTakeWriteHold();
void LinuxGiveBackWriteHold();
// The data folder (see HostServices). How a folder that is missing is made: with its parents
// (the program's own under the user's home), only itself (a folder named by the user, whose parent
// must be there), or only itself and used only when it is the user's own, closed to others (in a
// shared temporary folder).
enum class DataFolderMaking : uint8_t { kWithParents, kLastOnly, kPrivate };
// Sets the folder for the process; false when path is empty or too long (no folder then).
bool UseLinuxDataFolder(const char* path, DataFolderMaking making);
// name, with the user's number, in $TMPDIR or /tmp, for this user alone.
bool UseLinuxTemporaryDataFolder(const char* name);
// The program's own: $XDG_STATE_HOME/vkupdate, or ~/.local/state/vkupdate (the home from HOME, or
// the user's entry); false when neither is known.
bool LinuxDefaultDataFolder(char* path, size_t size);
void LinuxDataFolderPath(char* path, size_t size);
DataFileResult LinuxWriteNewDataFile(const char* name, const uint8_t* bytes, size_t size, char* why,
                                     size_t whySize);
DataFileResult LinuxAppendDataLine(const char* name, const char* line, size_t length, char* why,
                                   size_t whySize);
void LinuxListDataFiles(void (*visit)(const char* name, void* context), void* context);
bool LinuxReadDataFile(const char* name, uint64_t offset, uint8_t* bytes, size_t size, size_t* got,
                       uint64_t* fileSize);
int64_t LinuxUtcSeconds();
// The terminal's descriptor while keys can still come from it; -1 otherwise.
int LinuxKeySourceFd();
// Reads the named image from the ELF file at programPath, through the file opened at start when
// programPath is the program's own.
ResourceResult LinuxReadProgramResource(const char* programPath, const char* name, uint8_t* image,
                                        size_t size);
// Reads the named image from the ELF file at programPath.
ResourceResult LinuxReadElfResource(const char* programPath, const char* name, uint8_t* image,
                                    size_t size);
// Reads the named image from an ELF file already open.
ResourceResult ReadElfResourceFrom(int fd, const char* name, uint8_t* image, size_t size);
// The record of the images' digests, a section named like theirs, ".vkimage.SHA256SUMS".
inline constexpr char kDigestRecordName[] = "SHA256SUMS";
// Reads the record of the images' digests: through the file opened at start when programPath is
// the program's own, or from the ELF file at programPath.
ResourceResult LinuxReadProgramDigestRecord(const char* programPath, char* text, size_t capacity,
                                            size_t* length);
ResourceResult LinuxReadElfDigestRecord(const char* programPath, char* text, size_t capacity,
                                        size_t* length);
// Reads the whole named section (at most capacity bytes) from an ELF file already open.
ResourceResult ReadElfRecordFrom(int fd, const char* name, char* text, size_t capacity,
                                 size_t* length);
