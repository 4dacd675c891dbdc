// The Windows console and process services: keys from the console itself (CONIN$), output
// through the C runtime's text-mode standard output, the named-mutex guard, the program's own path
// and the update images read back as RT_RCDATA resources of the executable.
#pragma once

#include <cstdint>

#include "platform/host_services.h"

// The first call of the program: the desktop's handling (StartWindowsDesktop) before any message.
void StartWindowsProcess();
// Opens the console for keys and sets standard output up (StartWindowsProcess first, when it was
// not called). programName begins the line that a held Ctrl+C or Ctrl+Break writes on standard
// error. Call once before the first message of the run.
void StartWindowsHost(const char* programName);
// Writes out what standard output and standard error still hold, then puts the console back as
// the program found it (FinishWindowsDesktop); safe to call more than once.
void FinishWindowsHost();

// The desktop around the console (desktop.cpp). For the run: QuickEdit off in the console's input
// mode, the program asked late at a logoff or shutdown, and a hidden top-level window on a thread
// of its own that answers the session's end: refused (with a reason the system shows) while the
// write hold is taken, and an end that comes all the same held as a closed console is. Finish puts
// the user's input mode back (once).
void StartWindowsDesktop();
void FinishWindowsDesktop();
// The write hold taken and given back: the console window's close button greyed and its title
// saying that the recorder is being updated, then both put back and the logoff reason withdrawn.
void WindowsDesktopHoldTaken();
void WindowsDesktopHoldGivenBack();
// Greys (false) or enables (true) the close button of the console's window: the system's own
// unless a test sets another (null: the system's). A console without a window of its own (a
// pseudo-console) has none to grey.
using WindowsCloseButton = void (*)(bool enabled);
void SetWindowsCloseButton(WindowsCloseButton closeButton);
// The reason shown against a logoff or shutdown (on the hidden window, a HWND) and its withdrawal:
// ShutdownBlockReasonCreate and ShutdownBlockReasonDestroy unless a test sets others (null: the
// system's). Called on the hidden window's thread.
struct WindowsShutdownReasonCalls {
  int (*show)(void* window, const wchar_t* reason);
  int (*withdraw)(void* window);
};
void SetWindowsShutdownReasonCalls(const WindowsShutdownReasonCalls* calls);
// True while the write hold is taken (any thread).
bool WindowsWriteIsHeld();
// The session ends (a logoff or a shutdown, event CTRL_LOGOFF_EVENT or CTRL_SHUTDOWN_EVENT): held
// as a closed console is, then the process ends. Returns only where the process ends elsewhere.
void WindowsSessionEnding(unsigned long event);
const HostServices& WindowsHostServices();
// Replaces argc and argv by the command line's arguments in UTF-8 (the wide command line), so
// that a name outside the ANSI code page arrives whole; leaves them when the system cannot tell.
void WindowsUtf8Arguments(int* argc, char*** argv);

// A function that runs on the program's own thread before the process ends by Ctrl+C, Ctrl+Break,
// the console window closed, a logoff or a shutdown (the simulated recorder's program saves its
// files there). With it, a request outside
// the hold is kept and acted on at the next check point: the key read, the pause,
// WindowsActOnEndingRequest and the start and end of the hold. Without it the program has a
// console control handler only under the write hold.
void SetWindowsEndHook(void (*hook)());
// A check point: ends the process by a request that waits, the end hook first.
void WindowsActOnEndingRequest();

// The waits sleep until a key, a kept ending request or a USB device arriving or leaving, waking by
// themselves at the latest after kWindowsReportedWakeMs (kWindowsFallbackWakeMs where the system
// does not report arrivals) for their own limits. Without this call (vkupdate-sim) a wait pauses
// 1 ms after each presence test.
inline constexpr uint32_t kWindowsReportedWakeMs = 500;
inline constexpr uint32_t kWindowsFallbackWakeMs = 100;
void StartWindowsDeviceWatch();
bool WindowsReportsDeviceChanges();
// The count of the system's reports of a USB device arriving or leaving so far.
uint32_t WindowsDeviceChangeCount();
void WindowsWaitForChange(bool keys);
// What the waits sleep on besides the system's report: the console's input (a HANDLE; null when
// there is no console to read) and the event that a kept ending request sets (null when none).
void* WindowsKeySource();
// The wait saw the console's input empty just now: the next key test says no without asking.
void WindowsNoteConsoleQuiet();
void* WindowsEndingRequestEvent();

// The data folder (see HostServices). Sets the folder for the process, made with its parents when
// makeParents (the program's own), else only itself (its parent must be there); false when path is
// empty or cannot be taken (no folder then).
bool UseWindowsDataFolder(const char* path, bool makeParents);
// name in the system's temporary folder (the user's own on Windows).
bool UseWindowsTemporaryDataFolder(const char* name);
// The program's own: %LOCALAPPDATA%\vkupdate; false when the system does not say where that is.
bool WindowsDefaultDataFolder(char* path, size_t size);
void WindowsDataFolderPath(char* path, size_t size);
DataFileResult WindowsWriteNewDataFile(const char* name, const uint8_t* bytes, size_t size,
                                       char* why, size_t whySize);
DataFileResult WindowsAppendDataLine(const char* name, const char* line, size_t length, char* why,
                                     size_t whySize);
void WindowsListDataFiles(void (*visit)(const char* name, void* context), void* context);
bool WindowsReadDataFile(const char* name, uint64_t offset, uint8_t* bytes, size_t size,
                         size_t* got, uint64_t* fileSize);
int64_t WindowsUtcSeconds();

// The pieces.
void WindowsWriteOutput(const char* text, size_t length);
void WindowsWriteError(const char* text, size_t length);
uint16_t WindowsReadKeyCode();
bool WindowsKeyWaiting();
GuardResult WindowsCreateGuard(const char* name);
// The system's named mutexes, for the guard: create owns a new one (or opens the one of that name;
// the system's last error says which), open opens an existing one; both null on failure with the
// system's last error. The system's own unless a test sets others (null: the system's).
struct WindowsMutexCalls {
  void* (*create)(const char* name);
  void* (*open)(const char* name);
};
void SetWindowsMutexCalls(const WindowsMutexCalls* calls);
// The name that StartWindowsHost was given ("vkupdate" before it).
const char* WindowsProgramName();
bool WindowsGetProgramPath(char* path, size_t size);
void WindowsPauseMs(uint32_t milliseconds);
uint64_t WindowsNowMs();
void WindowsTakeWriteHold();
void WindowsGiveBackWriteHold();
bool WindowsConsoleClosesAtEnd();
// The console control handler (a BOOL WINAPI of a DWORD event), for checks that call it as the
// system does: on a thread of its own, the process ended by the system once it returns.
int __stdcall WindowsConsoleControl(unsigned long event);
ResourceResult WindowsReadResource(const char* programPath, const char* name, uint8_t* image,
                                   size_t size);
// The record of the images' digests, one more RT_RCDATA resource beside them.
inline constexpr char kDigestRecordName[] = "SHA256SUMS";
ResourceResult WindowsReadDigestRecord(const char* programPath, char* text, size_t capacity,
                                       size_t* length);
