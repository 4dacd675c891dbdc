// The data folder on Windows: %LOCALAPPDATA%\vkupdate for vkupdate.exe, the folder that
// vkupdate-sim.exe is given or picks. Paths are UTF-8 in the program and UTF-16 towards the
// system; files are flushed with FlushFileBuffers.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/windows/windows_host.h"

namespace {

// The longest path the wide calls take.
constexpr size_t kWidePathSize = 32768;
// Longest line that WindowsAppendDataLine takes, counting one byte for the newline it may put
// first: a line may have at most 4095 bytes, so the possible '\n' plus the line always fit its
// 4096-byte buffer.
constexpr size_t kMaxLine = 4096;

// Folder in UTF-16 with trailing separators removed; an empty string means no folder is set, which
// MakeFolder, WindowsListDataFiles and WindowsReadDataFile each test first.
wchar_t gFolder[kWidePathSize] = L"";
// UTF-8 copy of gFolder for WindowsDataFolderPath; one UTF-16 unit never needs more than three
// UTF-8 bytes, so three bytes per unit is enough.
char gFolderText[kWidePathSize * 3] = "";
bool gMakeParents = false;

// Writes the system's message for error as UTF-8 into why, without its trailing line ends and full
// stops; when the system has no text or it cannot be converted, "system error N" is written
// instead.
void SetReason(char* why, size_t size, DWORD error) {
  if (why == nullptr || size == 0) return;
  wchar_t text[kSystemReasonSize] = L"";
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                     text, static_cast<DWORD>(kSystemReasonSize), nullptr);
  DWORD end = length;
  // Trailing characters are cut from the end, so "Access is denied.\r\n" becomes "Access is
  // denied".
  while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n' || text[end - 1] == L'.'))
    --end;
  text[end] = 0;
  if (end == 0 ||
      WideCharToMultiByte(CP_UTF8, 0, text, -1, why, static_cast<int>(size), nullptr, nullptr) == 0)
    std::snprintf(why, size, "system error %lu", static_cast<unsigned long>(error));
}

void SetText(char* why, size_t size, const char* text) {
  if (why != nullptr && size > 0) std::snprintf(why, size, "%s", text);
}

bool IsFolder(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// An entry that already exists counts as made even when it is a file, so MakeFolder tests IsFolder
// afterwards.
bool MakeOne(const wchar_t* path) {
  return CreateDirectoryW(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool MakeFolder(char* why, size_t whySize) {
  if (gFolder[0] == 0) {
    SetText(why, whySize, "the system names no folder for the program's data");
    return false;
  }
  if (gMakeParents) {
    wchar_t part[kWidePathSize];
    // Starting at index 3 skips a drive root such as "C:\"; for "C:\a\b\c" this makes "C:\a" and
    // then "C:\a\b", and the last part is left to the call below.
    for (size_t i = 3; gFolder[i] != 0; ++i) {
      if (gFolder[i] != L'\\') continue;
      std::wmemcpy(part, gFolder, i);
      part[i] = 0;
      if (!IsFolder(part) && !MakeOne(part)) {
        SetReason(why, whySize, GetLastError());
        return false;
      }
    }
  }
  if (!MakeOne(gFolder)) {
    SetReason(why, whySize, GetLastError());
    return false;
  }
  // Reached when something that is not a folder already has the folder's name; MakeOne reports
  // success for it, so ERROR_DIRECTORY is reported here.
  if (!IsFolder(gFolder)) {
    SetReason(why, whySize, ERROR_DIRECTORY);
    return false;
  }
  return true;
}

// Joins gFolder and name into folder\name. It fails on invalid UTF-8, on a name of
// kDataFileNameSize units or more, and when the joined path does not fit size.
bool PathOf(const char* name, wchar_t* path, size_t size) {
  wchar_t wideName[kDataFileNameSize];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wideName,
                          static_cast<int>(kDataFileNameSize)) == 0)
    return false;
  const int length = std::swprintf(path, size, L"%ls\\%ls", gFolder, wideName);
  return length > 0 && static_cast<size_t>(length) < size;
}

}  // namespace

// State is cleared before anything else, so a failed call, whether from an empty path or invalid
// UTF-8, leaves no folder set.
bool UseWindowsDataFolder(const char* path, bool makeParents) {
  gMakeParents = makeParents;
  gFolder[0] = 0;
  gFolderText[0] = 0;
  if (path == nullptr || path[0] == 0 ||
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, gFolder,
                          static_cast<int>(kWidePathSize)) == 0) {
    gFolder[0] = 0;
    return false;
  }
  // Trailing separators are removed but the path is never cut below three characters, so "C:\"
  // stays a root while "C:\x\" becomes "C:\x".
  for (size_t end = std::wcslen(gFolder);
       end > 3 && (gFolder[end - 1] == L'\\' || gFolder[end - 1] == L'/'); --end)
    gFolder[end - 1] = 0;
  WideCharToMultiByte(CP_UTF8, 0, gFolder, -1, gFolderText, static_cast<int>(sizeof(gFolderText)),
                      nullptr, nullptr);
  return true;
}

// GetTempPathW gives a path ending in a backslash, so name is appended directly; parents are not
// made because the temporary folder already exists.
bool UseWindowsTemporaryDataFolder(const char* name) {
  wchar_t temporary[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  // A result above MAX_PATH is the size the buffer would need, so the path did not fit.
  if (length == 0 || length > MAX_PATH) return false;
  char text[(MAX_PATH + 1) * 3];
  if (WideCharToMultiByte(CP_UTF8, 0, temporary, -1, text, static_cast<int>(sizeof(text)), nullptr,
                          nullptr) == 0)
    return false;
  char path[sizeof(text) + kDataFileNameSize];
  std::snprintf(path, sizeof(path), "%s%s", text, name);
  return UseWindowsDataFolder(path, false);
}

bool WindowsDefaultDataFolder(char* path, size_t size) {
  path[0] = 0;
  wchar_t local[kWidePathSize];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", local, kWidePathSize);
  // A result of kWidePathSize or more is the size needed, meaning the value did not fit.
  if (length == 0 || length >= kWidePathSize) return false;
  char text[kWidePathSize * 3];
  if (WideCharToMultiByte(CP_UTF8, 0, local, -1, text, static_cast<int>(sizeof(text)), nullptr,
                          nullptr) == 0)
    return false;
  const int written = std::snprintf(path, size, "%s\\vkupdate", text);
  if (written < 0 || static_cast<size_t>(written) >= size) {
    path[0] = 0;
    return false;
  }
  return true;
}

void WindowsDataFolderPath(char* path, size_t size) {
  std::snprintf(path, size, "%s", gFolderText);
}

// Never overwrites: kExists is returned when the name exists before writing or is taken by the
// time of the move; on kFailed why holds the reason.
DataFileResult WindowsWriteNewDataFile(const char* name, const uint8_t* bytes, size_t size,
                                       char* why, size_t whySize) {
  if (!MakeFolder(why, whySize)) return DataFileResult::kFailed;
  wchar_t path[kWidePathSize];
  wchar_t part[kWidePathSize];
  if (!PathOf(name, path, kWidePathSize) ||
      std::swprintf(part, kWidePathSize, L"%ls.part", path) <= 0) {
    SetReason(why, whySize, ERROR_FILENAME_EXCED_RANGE);
    return DataFileResult::kFailed;
  }
  if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return DataFileResult::kExists;
  // Written under a name of its own first: a file of the final name is always whole, also when
  // the process is ended half way. A part that such an end left is taken over.
  HANDLE file =
      CreateFileW(part, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetReason(why, whySize, GetLastError());
    return DataFileResult::kFailed;
  }
  DWORD error = ERROR_SUCCESS;
  size_t done = 0;
  while (done < size && error == ERROR_SUCCESS) {
    // Each write is at most 1 MiB, so the DWORD cast never truncates; for example, 3.5 MiB goes
    // out as 1, 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(size - done < 1u << 20 ? size - done : 1u << 20);
    DWORD wrote = 0;
    if (!WriteFile(file, bytes + done, chunk, &wrote, nullptr)) {
      error = GetLastError();
    } else if (wrote == 0) {
      // A write that succeeds with zero bytes would loop forever, so it is treated as a full disk.
      error = ERROR_DISK_FULL;
    }
    done += wrote;
  }
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  // Without MOVEFILE_REPLACE_EXISTING a move never replaces a file of that name.
  if (error == ERROR_SUCCESS && !MoveFileExW(part, path, MOVEFILE_WRITE_THROUGH))
    error = GetLastError();
  if (error != ERROR_SUCCESS) {
    // The part file is removed on every failure, including when another file took the final name
    // during the move.
    DeleteFileW(part);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return DataFileResult::kExists;
    SetReason(why, whySize, error);
    return DataFileResult::kFailed;
  }
  return DataFileResult::kOk;
}

DataFileResult WindowsAppendDataLine(const char* name, const char* line, size_t length, char* why,
                                     size_t whySize) {
  // The + 1 reserves room for a leading newline.
  if (length + 1 > kMaxLine) {
    SetReason(why, whySize, ERROR_INVALID_PARAMETER);
    return DataFileResult::kFailed;
  }
  if (!MakeFolder(why, whySize)) return DataFileResult::kFailed;
  wchar_t path[kWidePathSize];
  if (!PathOf(name, path, kWidePathSize)) {
    SetReason(why, whySize, ERROR_FILENAME_EXCED_RANGE);
    return DataFileResult::kFailed;
  }
  // OPEN_ALWAYS makes the file when it is missing; sharing only reads keeps other writers out
  // while the line is appended.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetReason(why, whySize, GetLastError());
    return DataFileResult::kFailed;
  }
  LARGE_INTEGER size;
  DWORD error = GetFileSizeEx(file, &size) ? ERROR_SUCCESS : GetLastError();
  char buffer[kMaxLine];
  size_t start = 0;
  if (error == ERROR_SUCCESS && size.QuadPart > 0) {
    // A last line cut off (the computer lost power while it was written) stays a line of its own.
    LARGE_INTEGER last;
    // Only the last byte is read: for a file ending "...b" without '\n', the buffer becomes "\n"
    // followed by the line.
    last.QuadPart = size.QuadPart - 1;
    char lastByte = '\n';
    DWORD read = 0;
    if (SetFilePointerEx(file, last, nullptr, FILE_BEGIN) &&
        ReadFile(file, &lastByte, 1, &read, nullptr) && read == 1 && lastByte != '\n')
      buffer[start++] = '\n';
  }
  std::memcpy(buffer + start, line, length);
  const DWORD total = static_cast<DWORD>(start + length);
  if (error == ERROR_SUCCESS) {
    LARGE_INTEGER end;
    end.QuadPart = 0;
    DWORD wrote = 0;
    if (!SetFilePointerEx(file, end, nullptr, FILE_END) ||
        !WriteFile(file, buffer, total, &wrote, nullptr)) {
      error = GetLastError();
    } else if (wrote != total) {
      error = ERROR_DISK_FULL;
    }
    if (error != ERROR_SUCCESS) {
      // No part of a line stays.
      (void)SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
      (void)SetEndOfFile(file);
    } else if (!FlushFileBuffers(file)) {
      error = GetLastError();
    }
  }
  CloseHandle(file);
  if (error != ERROR_SUCCESS) {
    SetReason(why, whySize, error);
    return DataFileResult::kFailed;
  }
  return DataFileResult::kOk;
}

// Calls visit with each plain file's name in UTF-8; folders, including "." and "..", and reparse
// points are skipped, and so are names whose UTF-8 form does not fit kDataFileNameSize.
void WindowsListDataFiles(void (*visit)(const char* name, void* context), void* context) {
  if (gFolder[0] == 0) return;
  wchar_t pattern[kWidePathSize];
  const int length = std::swprintf(pattern, kWidePathSize, L"%ls\\*", gFolder);
  if (length <= 0) return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    char name[kDataFileNameSize];
    if (WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, static_cast<int>(sizeof(name)),
                            nullptr, nullptr) != 0)
      visit(name, context);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Reads up to size bytes from offset into bytes, with *got the count read and *fileSize the whole
// file's length. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target. An offset
// past the end gives *got 0 and true.
bool WindowsReadDataFile(const char* name, uint64_t offset, uint8_t* bytes, size_t size,
                         size_t* got, uint64_t* fileSize) {
  *got = 0;
  *fileSize = 0;
  wchar_t path[kWidePathSize];
  if (gFolder[0] == 0 || !PathOf(name, path, kWidePathSize)) return false;
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER length;
  LARGE_INTEGER from;
  from.QuadPart = static_cast<LONGLONG>(offset);
  // Only disk files are read; devices and pipes fail here.
  bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &length) &&
            SetFilePointerEx(file, from, nullptr, FILE_BEGIN);
  if (ok) *fileSize = static_cast<uint64_t>(length.QuadPart);
  while (ok && *got < size) {
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(size - *got < 1u << 20 ? size - *got : 1u << 20);
    if (!ReadFile(file, bytes + *got, chunk, &read, nullptr)) ok = false;
    // A read of zero bytes is the end of the file, and a failed read also leaves read at 0, so
    // either case ends the loop.
    if (read == 0) break;
    *got += read;
  }
  CloseHandle(file);
  return ok;
}

// Whole seconds since 1970-01-01 UTC, truncated, from the system clock.
int64_t WindowsUtcSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks;
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  // 100-ns ticks since 1601-01-01; 11644473600 s lie between that and 1970-01-01.
  return static_cast<int64_t>(ticks.QuadPart / 10000000ULL) - 11644473600LL;
}
