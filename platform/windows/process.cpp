// The single-instance guard, the program's own path, the pause and the clock on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/windows_host.h"

namespace {

void* SystemCreateMutex(const char* name) {
  return CreateMutexA(nullptr, TRUE, name);
}

void* SystemOpenMutex(const char* name) {
  return OpenMutexA(SYNCHRONIZE, FALSE, name);
}

const WindowsMutexCalls kSystemMutexes = {SystemCreateMutex, SystemOpenMutex};
const WindowsMutexCalls* gMutexes = &kSystemMutexes;

// Where the session's namespace is the machine's (session 0), both names are one mutex: the
// program's own is no other copy's. The call is there from Windows 10 on.
bool SameObject(HANDLE a, HANDLE b) {
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const Compare compare = reinterpret_cast<Compare>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CompareObjectHandles")));
  return compare != nullptr && a != nullptr && b != nullptr && compare(a, b) != FALSE;
}

// The mutex is owned from its creation and never closed: the system releases it when the process
// ends, however it ends.
GuardResult CreateMutexNamed(const char* name, HANDLE* mutex) {
  *mutex = gMutexes->create(name);
  const DWORD error = GetLastError();
  if (*mutex == nullptr) {
    return error == ERROR_ACCESS_DENIED ? GuardResult::kAlreadyExists : GuardResult::kFailed;
  }
  return error == ERROR_ALREADY_EXISTS ? GuardResult::kAlreadyExists : GuardResult::kCreated;
}

}  // namespace

void SetWindowsMutexCalls(const WindowsMutexCalls* calls) {
  gMutexes = calls != nullptr ? calls : &kSystemMutexes;
}

// The guard under the name that the recorder's other programs use, as it is (one per logon
// session), and a second one under the machine's namespace (Global\), so that a copy in another
// session (another user's, a remote desktop) is kept out as well. A mutex that may not be opened
// exists all the same: a copy started with other rights (elevated, or another user's) holds it.
// Where the machine's namespace is refused to the user (the name does not exist, yet it may not
// be made), the run says so once and goes on with the session's guard.
GuardResult WindowsCreateGuard(const char* name) {
  HANDLE session = nullptr;
  const GuardResult result = CreateMutexNamed(name, &session);
  if (result == GuardResult::kAlreadyExists) return result;
  char globalName[300];
  std::snprintf(globalName, sizeof(globalName), "Global\\%s", name);
  HANDLE machine = nullptr;
  GuardResult global = CreateMutexNamed(globalName, &machine);
  if (global == GuardResult::kAlreadyExists && machine != nullptr && SameObject(session, machine)) {
    global = GuardResult::kCreated;
  }
  if (global == GuardResult::kAlreadyExists && machine == nullptr) {
    // Denied: held by a copy of other rights, or the namespace refused to this user.
    const HANDLE held = gMutexes->open(globalName);
    const DWORD error = GetLastError();
    if (held != nullptr) CloseHandle(held);
    if (held == nullptr && error == ERROR_FILE_NOT_FOUND) global = GuardResult::kFailed;
  }
  if (global == GuardResult::kAlreadyExists) return global;
  if (global == GuardResult::kFailed) {
    char line[600];
    const int length = std::snprintf(
        line, sizeof(line),
        "%s: the guard %s is refused to this user: a copy of the updater started in another "
        "session of this computer (another user's) is not kept out. Run one copy at a time.\n",
        WindowsProgramName(), globalName);
    if (length > 0) WindowsWriteError(line, static_cast<size_t>(length));
  }
  return result;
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
