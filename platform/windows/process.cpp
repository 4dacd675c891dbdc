// The single-instance guard, the program's own path, the pause and the clock on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/windows/windows_host.h"

// The mutex is owned from its creation and never closed: the system releases it when the
// process ends, however it ends. A mutex that may not be opened exists all the same: a copy
// started with other rights (elevated, or another user's) holds it.
GuardResult WindowsCreateGuard(const char* name) {
  const HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
  const DWORD error = GetLastError();
  if (mutex == nullptr) {
    return error == ERROR_ACCESS_DENIED ? GuardResult::kAlreadyExists : GuardResult::kFailed;
  }
  return error == ERROR_ALREADY_EXISTS ? GuardResult::kAlreadyExists : GuardResult::kCreated;
}

// The wide call, so that a folder outside the ANSI code page or a path longer than MAX_PATH is
// told whole; the path is handed on in UTF-8.
bool WindowsGetProgramPath(char* path, size_t size) {
  if (size == 0) return false;
  path[0] = 0;
  static wchar_t wide[32768];
  const DWORD length = GetModuleFileNameW(nullptr, wide, sizeof(wide) / sizeof(wide[0]));
  if (length == 0 || length >= sizeof(wide) / sizeof(wide[0])) return false;  // unknown, or cut
  const int capacity = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  const int written = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length) + 1, path,
                                          capacity, nullptr, nullptr);
  if (written <= 0) {  // it does not fit: refused, never cut
    path[0] = 0;
    return false;
  }
  return true;
}

void WindowsUtf8Arguments(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.assign(static_cast<size_t>(count), std::string());
  bool whole = true;
  for (int i = 0; i < count && whole; ++i) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    whole = length > 0;
    if (!whole) break;
    std::string& text = texts[static_cast<size_t>(i)];
    text.resize(static_cast<size_t>(length));
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), length, nullptr, nullptr);
    text.resize(static_cast<size_t>(length) - 1);  // the closing zero stays, beyond the size
  }
  LocalFree(wide);
  if (!whole) return;
  pointers.clear();
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  *argc = count;
  *argv = pointers.data();
}

// The pause is a check point for a request kept for the end hook.
void WindowsPauseMs(uint32_t milliseconds) {
  Sleep(milliseconds);
  WindowsActOnEndingRequest();
}

uint64_t WindowsNowMs() {
  return GetTickCount64();
}

const HostServices& WindowsHostServices() {
  static const HostServices kServices = {.writeOutput = WindowsWriteOutput,
                                         .writeError = WindowsWriteError,
                                         .readKeyCode = WindowsReadKeyCode,
                                         .keyWaiting = WindowsKeyWaiting,
                                         .createGuard = WindowsCreateGuard,
                                         .getProgramPath = WindowsGetProgramPath,
                                         .pauseMs = WindowsPauseMs,
                                         .nowMs = WindowsNowMs,
                                         .readResource = WindowsReadResource,
                                         .readDigestRecord = WindowsReadDigestRecord,
                                         .takeWriteHold = WindowsTakeWriteHold,
                                         .giveBackWriteHold = WindowsGiveBackWriteHold,
                                         .waitForChange = WindowsWaitForChange,
                                         .consoleClosesAtEnd = WindowsConsoleClosesAtEnd,
                                         .restartWaitIsLong = nullptr,
                                         .dataFolderPath = WindowsDataFolderPath,
                                         .writeNewDataFile = WindowsWriteNewDataFile,
                                         .appendDataLine = WindowsAppendDataLine,
                                         .listDataFiles = WindowsListDataFiles,
                                         .readDataFile = WindowsReadDataFile,
                                         .utcSeconds = WindowsUtcSeconds,
                                         .runEndsByRequest = nullptr};
  return kServices;
}
