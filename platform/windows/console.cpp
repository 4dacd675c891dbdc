// Keys read from the console itself, one key press at a time, text to standard output, and
// Ctrl+C and Ctrl+Break held under the write hold; the console window closed, a logoff and a
// shutdown held as far as the system allows.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ending_requests.h"
#include "platform/windows/key_events.h"
#include "platform/windows/windows_host.h"

namespace {

HANDLE gConsoleIn = INVALID_HANDLE_VALUE;
bool gConsoleOpened = false;  // the console was looked for
bool gNoMoreKeys = true;      // no console to read, or reading it failed
bool gConsoleQuiet = false;   // a wait found the console's input empty since the last key test

// Codes of the last key press not yet handed out; a held key repeats its codes.
uint16_t gCodes[2];
int gCodeCount = 0;
int gNextCode = 0;
unsigned gRepeatsLeft = 0;

// The console's input mode while a key read has changed it, to put back at any end.
DWORD gInputMode = 0;
bool gInputModeChanged = false;

// Ending requests. The console control handler runs on a thread of its own that the system
// starts for each event; the lock keeps its decision and the program thread's apart.
SRWLOCK gRequestsLock = SRWLOCK_INIT;
EndingRequests gRequests = {0, 0, 0, 0, 0};
void (*gEndHook)() = nullptr;
HANDLE gWake = nullptr;  // set when a kept request waits for a check point
bool gHandlerInstalled = false;
char gProgramName[64] = "vkupdate";
char gHeldMessage[320] = "";
char gClosingMessage[400] = "";
char gSessionEndingMessage[400] = "";

// The system ends the process about 5 s after a close, logoff or shutdown event reached the
// handler, or as soon as the handler returns: the program's own thread ends it before that.
constexpr DWORD kClosingWaitMs = 4500;
// What is left of the system's time once the step has not ended: the next check point of a
// program with an end hook.
constexpr DWORD kClosingLastWaitMs = 400;

EndingDecision TakeRequest(DWORD event) {
  AcquireSRWLockExclusive(&gRequestsLock);
  // Ctrl+C is event 0, and 0 means no request: each event is kept as its number plus one.
  const EndingDecision decision = TakeEndingRequest(&gRequests, static_cast<int>(event) + 1);
  ReleaseSRWLockExclusive(&gRequestsLock);
  return decision;
}

bool IsClosing(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// The console window closed, a logoff or a shutdown. The system ends the process once the handler
// returns, so the handler keeps the system waiting while the program's own thread ends the process:
// after the step that writes the recorder (as after a held Ctrl+C), or at its next check point
// when it has an end hook. A step that has not ended in time is ended as by a second Ctrl+C: at
// the next check point with the end hook, otherwise by the system when the handler returns.
BOOL OnClosing(DWORD event) {
  switch (TakeRequest(event)) {
    case EndingDecision::kHoldAndTell: {
      const char* message = event == CTRL_CLOSE_EVENT ? gClosingMessage : gSessionEndingMessage;
      WindowsWriteError(message, std::strlen(message));
      Sleep(kClosingWaitMs);
      if (TakeRequest(event) != EndingDecision::kKeep) {
        FinishWindowsHost();
        return FALSE;
      }
      SetEvent(gWake);
      Sleep(kClosingLastWaitMs);
      return FALSE;
    }
    case EndingDecision::kKeep:
      SetEvent(gWake);
      Sleep(kClosingWaitMs);
      return FALSE;
    case EndingDecision::kEndAtOnce:
      break;
  }
  FinishWindowsHost();
  return FALSE;
}

}  // namespace

BOOL WINAPI WindowsConsoleControl(DWORD event) {
  if (IsClosing(event)) return OnClosing(event);
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  switch (TakeRequest(event)) {
    case EndingDecision::kHoldAndTell:
      WindowsWriteError(gHeldMessage, std::strlen(gHeldMessage));
      return TRUE;
    case EndingDecision::kKeep:
      SetEvent(gWake);
      return TRUE;
    case EndingDecision::kEndAtOnce:
      break;
  }
  // The system's default handling ends the process, the console put back first.
  FinishWindowsHost();
  return FALSE;
}

namespace {

// Once the program has changed the console (StartWindowsProcess), its handler stays: every end
// puts the console back, also one by the system's default handling.
bool gConsoleChanged = false;

void InstallHandler(bool wanted) {
  wanted = wanted || gConsoleChanged;
  if (wanted == gHandlerInstalled) return;
  if (SetConsoleCtrlHandler(WindowsConsoleControl, wanted ? TRUE : FALSE)) {
    gHandlerInstalled = wanted;
  }
}

// A message on a console, as UTF-16: the console shows every character whatever its code page.
// Each line feed goes out as carriage return and line feed, as the text-mode runtime writes one.
// False when console is not a console (a file or a pipe, which get the bytes as they are).
bool WriteToConsole(HANDLE console, const char* text, size_t length) {
  DWORD mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    return false;
  }
  std::string lines;
  lines.reserve(length + 16);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') lines.push_back('\r');
    lines.push_back(text[i]);
  }
  if (lines.empty()) return true;
  const int size = static_cast<int>(lines.size());
  // Bytes that are not UTF-8 (a recorder's own text) show as the replacement character.
  std::wstring wide(static_cast<size_t>(size), L'\0');
  const int count = MultiByteToWideChar(CP_UTF8, 0, lines.data(), size, wide.data(), size);
  for (int done = 0; done < count;) {
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(count - done), &written,
                       nullptr) ||
        written == 0) {
      break;  // output that cannot be written is dropped
    }
    done += static_cast<int>(written);
  }
  return true;
}

// Ends the process as the system's default handling of Ctrl+C and Ctrl+Break does.
[[noreturn]] void EndByRequest() {
  AcquireSRWLockExclusive(&gRequestsLock);
  BeginEnding(&gRequests);
  ReleaseSRWLockExclusive(&gRequestsLock);
  RunEndsByRequest();  // the run's record of the update, before the program's own end
  if (gEndHook != nullptr) gEndHook();
  if (gInputModeChanged) SetConsoleMode(gConsoleIn, gInputMode);
  FinishWindowsHost();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool HaveCode() {
  return gNextCode < gCodeCount || gRepeatsLeft > 0;
}

uint16_t TakeCode() {
  if (gNextCode == gCodeCount) {
    --gRepeatsLeft;
    gNextCode = 0;
  }
  return gCodes[gNextCode++];
}

ConsoleKeyEvent ToKeyEvent(const INPUT_RECORD& record) {
  const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
  return {key.bKeyDown != FALSE, key.wVirtualKeyCode, key.wVirtualScanCode,
          static_cast<uint8_t>(key.uChar.AsciiChar)};
}

// Keeps the codes of record when it is a key press that the key read returns.
bool Accept(const INPUT_RECORD& record) {
  if (record.EventType != KEY_EVENT) return false;
  const int count = KeyCodesForEvent(ToKeyEvent(record), gCodes);
  if (count == 0) return false;
  gCodeCount = count;
  gNextCode = 0;
  const WORD repeats = record.Event.KeyEvent.wRepeatCount;
  gRepeatsLeft = repeats > 1 ? repeats - 1u : 0u;
  return true;
}

bool IsKeyPress(const INPUT_RECORD& record) {
  uint16_t codes[2];
  return record.EventType == KEY_EVENT && KeyCodesForEvent(ToKeyEvent(record), codes) > 0;
}

void EndOfKeys() {
  gNoMoreKeys = true;
  // Esc: the wait for the recorder ends and every question ends as declined.
  gCodes[0] = kEndOfKeysCode;
  gCodeCount = 1;
  gNextCode = 0;
  gRepeatsLeft = 0;
}

// The console itself, also when standard input is redirected; once, at start or at the first key
// read of a program that ends before its start (an option refused).
void OpenConsoleInput() {
  if (gConsoleOpened) return;
  gConsoleOpened = true;
  gConsoleIn = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  gNoMoreKeys = gConsoleIn == INVALID_HANDLE_VALUE || !GetConsoleMode(gConsoleIn, &mode);
}

}  // namespace

void StartWindowsProcess() {
  static bool started = false;
  if (started) return;
  started = true;
  StartWindowsDesktop();
  std::atexit(FinishWindowsHost);
  gConsoleChanged = true;
  InstallHandler(true);
}

const char* WindowsProgramName() {
  return gProgramName;
}

void StartWindowsHost(const char* programName) {
  StartWindowsProcess();
  std::snprintf(gProgramName, sizeof(gProgramName), "%s", programName);
  std::snprintf(gHeldMessage, sizeof(gHeldMessage),
                "%s: the recorder is being written; the program ends when this step is done. "
                "Press Ctrl+C again to end it at once.\n",
                programName);
  // The system gives the program 5 s at most: a step that takes longer is cut off.
  const char* const kClosing =
      "%s: the %s while the recorder is being written; the program waits up to 4.5 s for this "
      "step to end, and a step that takes longer is cut off: then run the updater again.\n";
  std::snprintf(gClosingMessage, sizeof(gClosingMessage), kClosing, programName,
                "console is closing");
  std::snprintf(gSessionEndingMessage, sizeof(gSessionEndingMessage), kClosing, programName,
                "session is ending");
  OpenConsoleInput();
  // Output to the console and standard error: what cannot be written has nowhere to be reported.
  // NOLINTBEGIN(cert-err33-c)
  // On a console every message is on screen when the print call returns.
  if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
}

void FinishWindowsHost() {
  std::fflush(stdout);
  std::fflush(stderr);
  FinishWindowsDesktop();
}

// Standard output stays in text mode: each line feed goes out as carriage return and line feed.
// Each message is flushed, so a redirected output file is whole however the process ends. On a
// console the message goes out in UTF-16.
void WindowsWriteOutput(const char* text, size_t length) {
  std::fflush(stdout);
  if (WriteToConsole(GetStdHandle(STD_OUTPUT_HANDLE), text, length)) return;
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

void WindowsWriteError(const char* text, size_t length) {
  std::fflush(stderr);
  if (WriteToConsole(GetStdHandle(STD_ERROR_HANDLE), text, length)) return;
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}
// NOLINTEND(cert-err33-c)

uint16_t WindowsReadKeyCode() {
  OpenConsoleInput();
  if (HaveCode()) return TakeCode();
  if (gNoMoreKeys) {
    EndOfKeys();
    return TakeCode();
  }
  // Processed input off while the read waits, so Ctrl+C arrives as the key code 3.
  DWORD mode = 0;
  const bool haveMode = GetConsoleMode(gConsoleIn, &mode) != FALSE;
  if (haveMode) {
    gInputMode = mode;
    gInputModeChanged = true;
    SetConsoleMode(gConsoleIn, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
  }
  bool accepted = false;
  while (!accepted) {
    if (gWake != nullptr) {
      // A kept request (Ctrl+Break, which the key read does not take as a key) is a check point.
      HANDLE waited[2] = {gConsoleIn, gWake};
      const DWORD which = WaitForMultipleObjects(2, waited, FALSE, INFINITE);
      if (which == WAIT_OBJECT_0 + 1) {
        ResetEvent(gWake);
        WindowsActOnEndingRequest();
        continue;
      }
      if (which != WAIT_OBJECT_0) break;
    }
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputA(gConsoleIn, &record, 1, &read)) break;
    if (read == 1) accepted = Accept(record);
  }
  if (haveMode) SetConsoleMode(gConsoleIn, mode);
  gInputModeChanged = false;
  if (!accepted) EndOfKeys();
  return TakeCode();
}

// Events that the key read would skip are taken out of the way; the first key press stays.
bool WindowsKeyWaiting() {
  OpenConsoleInput();
  if (HaveCode()) return true;
  if (gNoMoreKeys) return true;  // the read gives its end-of-keys code at once
  if (gConsoleQuiet) {
    gConsoleQuiet = false;
    return false;
  }
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputA(gConsoleIn, &record, 1, &count) || count == 0) return false;
    if (IsKeyPress(record)) return true;
    if (!ReadConsoleInputA(gConsoleIn, &record, 1, &count)) return false;
  }
}

// A console that no other process shares is the program's own: the system made it for the
// program (started from Explorer, for instance) and closes it when the program ends.
bool WindowsConsoleClosesAtEnd() {
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

void SetWindowsEndHook(void (*hook)()) {
  if (hook != nullptr && gWake == nullptr) gWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  AcquireSRWLockExclusive(&gRequestsLock);
  gEndHook = hook;
  gRequests.keepForCheck = hook != nullptr ? 1 : 0;
  const bool writeHeld = gRequests.writeHeld != 0;
  ReleaseSRWLockExclusive(&gRequestsLock);
  InstallHandler(hook != nullptr || writeHeld);
}

void WindowsActOnEndingRequest() {
  AcquireSRWLockExclusive(&gRequestsLock);
  const int due = DueEndingRequest(gRequests);
  ReleaseSRWLockExclusive(&gRequestsLock);
  if (due != 0) EndByRequest();
}

// Without an end hook Ctrl+C and Ctrl+Break outside the write hold end the program by the system's
// default handling, as before, once the handler has put the console back.
void WindowsTakeWriteHold() {
  InstallHandler(true);
  AcquireSRWLockExclusive(&gRequestsLock);
  const bool began = TakeWriteHold(&gRequests);
  ReleaseSRWLockExclusive(&gRequestsLock);
  // A request kept from before the hold ends the program before the recorder is touched.
  if (!began) WindowsActOnEndingRequest();
  WindowsDesktopHoldTaken();
}

void WindowsGiveBackWriteHold() {
  AcquireSRWLockExclusive(&gRequestsLock);
  const int held = GiveBackWriteHold(&gRequests);
  ReleaseSRWLockExclusive(&gRequestsLock);
  WindowsDesktopHoldGivenBack();
  if (held != 0) EndByRequest();
  InstallHandler(gEndHook != nullptr);
}

bool WindowsWriteIsHeld() {
  AcquireSRWLockExclusive(&gRequestsLock);
  const bool held = gRequests.writeHeld != 0;
  ReleaseSRWLockExclusive(&gRequestsLock);
  return held;
}

// The system ends the process once the session's end has been answered; the program's own thread
// may end it first, as at a closed console. Ended here as the system would.
void WindowsSessionEnding(unsigned long event) {
  OnClosing(event);
  FinishWindowsHost();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

void* WindowsKeySource() {
  OpenConsoleInput();
  return gNoMoreKeys ? nullptr : gConsoleIn;
}

void WindowsNoteConsoleQuiet() {
  gConsoleQuiet = true;
}

void* WindowsEndingRequestEvent() {
  return gWake;
}
