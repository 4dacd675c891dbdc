// What the Windows file services add to platform/files.h: the system's calls that take a path, as
// one table that a test may replace (to play a system that keeps to MAX_PATH, which Wine does
// not), and the form in which a path is handed to them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

// A path of this many UTF-16 units or more is handed to the system in its \\?\ form (a folder's
// name may take 248 on a system that keeps to MAX_PATH, a file's 260).
inline constexpr size_t kShortPathLimit = 248;

struct WindowsPathCalls {
  HANDLE(*createFile)
  (const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
  BOOL (*deleteFile)(const wchar_t* path);
  DWORD (*attributes)(const wchar_t* path);
  BOOL (*moveFile)(const wchar_t* from, const wchar_t* to, DWORD flags);
  // The path of the open file, links followed, as GetFinalPathNameByHandleW gives it.
  DWORD (*finalPath)(HANDLE file, wchar_t* path, DWORD size);
};
// Null: the system's own.
void SetWindowsPathCalls(const WindowsPathCalls* calls);

// path (UTF-8) as the file services hand it to the system: as given when it is short, otherwise
// whole in its \\?\ form (\\?\UNC\ for a share).
std::string WindowsSystemPath(const std::string& path);
