// Keys read from the console itself, one key press at a time, and text to standard output.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows/key_events.h"
#include "platform/windows/windows_host.h"

namespace {

HANDLE gConsoleIn = INVALID_HANDLE_VALUE;
bool gNoMoreKeys = true;  // no console to read, or reading it failed

// Codes of the last key press not yet handed out; a held key repeats its codes.
uint16_t gCodes[2];
int gCodeCount = 0;
int gNextCode = 0;
unsigned gRepeatsLeft = 0;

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
  // A key without a character that no prompt accepts: every question ends as declined.
  gCodes[0] = 0;
  gCodes[1] = kSecondCodeUnknown;
  gCodeCount = 2;
  gNextCode = 0;
  gRepeatsLeft = 0;
}

}  // namespace

void StartWindowsHost() {
  // The console itself, also when standard input is redirected.
  gConsoleIn = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  gNoMoreKeys = gConsoleIn == INVALID_HANDLE_VALUE || !GetConsoleMode(gConsoleIn, &mode);
  // On a console every message is on screen when the print call returns.
  if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  std::atexit(FinishWindowsHost);
}

void FinishWindowsHost() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// Standard output stays in text mode: each line feed goes out as carriage return and line feed.
// Each message is flushed, so a redirected output file is whole however the process ends.
void WindowsWriteOutput(const char* text, size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

void WindowsWriteError(const char* text, size_t length) {
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

uint16_t WindowsReadKeyCode() {
  if (HaveCode()) return TakeCode();
  if (gNoMoreKeys) {
    EndOfKeys();
    return TakeCode();
  }
  // Processed input off while the read waits, so Ctrl+C arrives as the key code 3.
  DWORD mode = 0;
  const bool haveMode = GetConsoleMode(gConsoleIn, &mode) != FALSE;
  if (haveMode) SetConsoleMode(gConsoleIn, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
  bool accepted = false;
  while (!accepted) {
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputA(gConsoleIn, &record, 1, &read)) break;
    if (read == 1) accepted = Accept(record);
  }
  if (haveMode) SetConsoleMode(gConsoleIn, mode);
  if (!accepted) EndOfKeys();
  return TakeCode();
}

// Events that the key read would skip are taken out of the way; the first key press stays.
bool WindowsKeyWaiting() {
  if (HaveCode()) return true;
  if (gNoMoreKeys) return false;
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputA(gConsoleIn, &record, 1, &count) || count == 0) return false;
    if (IsKeyPress(record)) return true;
    if (!ReadConsoleInputA(gConsoleIn, &record, 1, &count)) return false;
  }
}

void WindowsHoldEndingSignals() {}
void WindowsReleaseEndingSignals() {}
