// The file services on Windows, as on Linux: paths in UTF-8 and the wide calls inside, one file
// told by its volume and file index, links followed to the file they name, a temporary file of
// the run's own, MoveFileExW with write-through, a held file locked against other runs, and the
// system's own reason in every message.
#include "platform/files.h"

#include "platform/windows/windows_files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

// windows.h makes ReplaceFile a name for the system's own call; the one of files.h is meant here.
#undef ReplaceFile

namespace {

// The byte that a run locks to hold a file: far beyond any content, so that locking it keeps no
// reader of the file from its bytes (a lock on Windows bars other handles from the bytes it
// covers).
constexpr DWORD kHoldByteHigh = 0x40000000;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

HANDLE SystemCreateFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags) {
  return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}
BOOL SystemDeleteFile(const wchar_t* path) {
  return DeleteFileW(path);
}
DWORD SystemAttributes(const wchar_t* path) {
  return GetFileAttributesW(path);
}
BOOL SystemMoveFile(const wchar_t* from, const wchar_t* to, DWORD flags) {
  return MoveFileExW(from, to, flags);
}
DWORD SystemFinalPath(HANDLE file, wchar_t* path, DWORD size) {
  return GetFinalPathNameByHandleW(file, path, size, FILE_NAME_NORMALIZED);
}
const WindowsPathCalls kSystemPaths = {SystemCreateFile, SystemDeleteFile, SystemAttributes,
                                       SystemMoveFile, SystemFinalPath};
const WindowsPathCalls* gPaths = &kSystemPaths;

// The path as the system's calls take it: one of 248 characters or more (where a folder's name
// ends on the system that keeps to MAX_PATH) in its \\?\ form, which every system takes whole.
// Empty for a name that is not UTF-8: it cannot name any file.
std::wstring SystemPathOf(const std::string& path) {
  std::wstring wide = Wide(path);
  if (wide.size() < kShortPathLimit || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  static wchar_t full[32768];
  const DWORD length = GetFullPathNameW(wide.c_str(), 32768, full, nullptr);
  if (length == 0 || length >= 32768) return wide;
  std::wstring whole(full, length);
  if (whole.compare(0, 4, L"\\\\.\\") == 0) return whole;  // a device's own name
  if (whole.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + whole.substr(2);
  return L"\\\\?\\" + whole;
}

HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  const std::wstring wide = SystemPathOf(path);
  if (wide.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return gPaths->createFile(wide.c_str(), access, kShareAll, disposition, flags);
}

// Folders open only with backup semantics; links are followed.
HANDLE OpenToLookAt(const std::string& path) {
  return Open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

struct FileIdentity {
  DWORD volume, high, low;
};

bool IdentityOf(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  *identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
               information.nFileIndexLow};
  return true;
}

bool IdentityOf(const std::string& path, FileIdentity* identity) {
  const HANDLE handle = OpenToLookAt(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = IdentityOf(handle, identity);
  CloseHandle(handle);
  return known;
}

bool Same(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

// A file on a disk, not a folder, a device, a pipe or the console.
bool IsRegular(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileInformationByHandle(handle, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The system's own text for error, without its closing full stop and line end.
std::string Reason(DWORD error) {
  wchar_t text[512];
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' ||
                        text[length - 1] == L' ' || text[length - 1] == L'.')) {
    --length;
  }
  if (length == 0) return "system error " + std::to_string(error);
  return Utf8(std::wstring(text, length));
}

// A temporary file beside the file that it will replace, under a name of this run's own, made
// new: never one that another run writes.
HANDLE CreateTemporary(const std::string& folder, std::string* name) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = folder + "\\.vkupdate-sim-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter) + ".tmp";
    const HANDLE file = Open(*name, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

void Remove(const std::string& path) {
  const std::wstring wide = SystemPathOf(path);
  if (!wide.empty()) gPaths->deleteFile(wide.c_str());
}

// The file held by this run. The system renames nothing over a file that is open, so the hold
// gives way when the run replaces the file itself.
FileHold* gHeld = nullptr;

bool GiveUpHoldOf(const std::string& path) {
  if (gHeld == nullptr || gHeld->fd < 0) return false;
  FileIdentity held;
  FileIdentity named;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime gives a descriptor's handle so
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(gHeld->fd));
  if (!IdentityOf(handle, &held) || !IdentityOf(path, &named) || !Same(held, named)) return false;
  _close(gHeld->fd);
  gHeld->fd = -1;
  gHeld = nullptr;
  return true;
}

}  // namespace

void SetWindowsPathCalls(const WindowsPathCalls* calls) {
  gPaths = calls != nullptr ? calls : &kSystemPaths;
}

std::string WindowsSystemPath(const std::string& path) {
  return Utf8(SystemPathOf(path));
}

FileRead ReadRegularFile(const std::string& path, size_t maxSize, std::string* content,
                         int* errorNumber) {
  content->clear();
  *errorNumber = 0;
  // Opened only to look at first: a pipe or a device is refused before anything is read.
  const HANDLE file = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *errorNumber = static_cast<int>(error);
    return error == ERROR_FILE_NOT_FOUND ? FileRead::kMissing : FileRead::kFailed;
  }
  LARGE_INTEGER size;
  FileRead result = FileRead::kOk;
  if (!IsRegular(file)) {
    result = FileRead::kNotRegular;
  } else if (!GetFileSizeEx(file, &size)) {
    *errorNumber = static_cast<int>(GetLastError());
    result = FileRead::kFailed;
  } else if (static_cast<uint64_t>(size.QuadPart) > maxSize) {
    result = FileRead::kTooLarge;
  }
  static char chunk[65536];
  while (result == FileRead::kOk) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof(chunk), &got, nullptr)) {
      *errorNumber = static_cast<int>(GetLastError());
      result = FileRead::kFailed;
      break;
    }
    if (got == 0) break;
    content->append(chunk, got);
    if (content->size() > maxSize) result = FileRead::kTooLarge;  // it grew since it was sized
  }
  CloseHandle(file);
  return result;
}

std::string FileErrorText(int errorNumber) {
  return errorNumber != 0 ? Reason(static_cast<DWORD>(errorNumber)) : "read error";
}

bool ReplaceFile(const std::string& givenPath, const std::string& content, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + givenPath + ": " + why;
    return false;
  };
  const std::string path = FollowLinks(givenPath);
  const HANDLE existing = OpenToLookAt(path);
  if (existing != INVALID_HANDLE_VALUE) {
    const bool regular = IsRegular(existing);
    CloseHandle(existing);
    if (!regular) return fail("not a regular file");
  }
  std::string temporary;
  const HANDLE file = CreateTemporary(FolderOf(path), &temporary);
  if (file == INVALID_HANDLE_VALUE) return fail(Reason(GetLastError()));
  DWORD problem = 0;
  size_t written = 0;
  while (problem == 0 && written < content.size()) {
    const size_t left = content.size() - written;
    const DWORD piece = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(file, content.data() + written, piece, &done, nullptr)) {
      problem = GetLastError();
    } else if (done == 0) {
      problem = ERROR_WRITE_FAULT;
    }
    written += done;
  }
  if (problem == 0 && !FlushFileBuffers(file)) problem = GetLastError();
  if (!CloseHandle(file) && problem == 0) problem = GetLastError();
  const std::wstring from = SystemPathOf(temporary);
  const std::wstring to = SystemPathOf(path);
  constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (problem == 0 && !gPaths->moveFile(from.c_str(), to.c_str(), kMove)) {
    problem = GetLastError();
    if ((problem == ERROR_ACCESS_DENIED || problem == ERROR_SHARING_VIOLATION) &&
        GiveUpHoldOf(path)) {
      problem = gPaths->moveFile(from.c_str(), to.c_str(), kMove) ? 0 : GetLastError();
    }
  }
  if (problem != 0) {
    Remove(temporary);
    return fail(Reason(problem));
  }
  return true;
}

bool IsFolder(const std::string& path, std::string* why) {
  const std::wstring wide = SystemPathOf(path);
  const DWORD attributes =
      wide.empty() ? INVALID_FILE_ATTRIBUTES : gPaths->attributes(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *why = Reason(wide.empty() ? ERROR_INVALID_NAME : GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *why = "not a folder";
    return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The path of the file that the system opens under path. Only when it differs from path's own
// full name is path a link (or under one); otherwise path is kept as given. The file's path keeps
// its \\?\ form where it is long: without it a system that keeps to MAX_PATH could not open it.
std::string FollowLinks(const std::string& path) {
  const HANDLE file = OpenToLookAt(path);
  if (file == INVALID_HANDLE_VALUE) return path;
  static wchar_t named[32768];
  const DWORD length = gPaths->finalPath(file, named, 32768);
  CloseHandle(file);
  if (length == 0 || length >= 32768) return path;
  const std::wstring whole(named, length);
  std::wstring target = whole;
  if (target.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    target = L"\\\\" + target.substr(8);
  } else if (target.compare(0, 4, L"\\\\?\\") == 0) {
    target = target.substr(4);
  }
  static wchar_t full[32768];
  const std::wstring wide = Wide(path);
  const DWORD fullLength = GetFullPathNameW(wide.c_str(), 32768, full, nullptr);
  if (fullLength > 0 && fullLength < 32768 && _wcsicmp(full, target.c_str()) == 0) return path;
  return Utf8(target.size() < kShortPathLimit ? target : whole);
}

bool SameFile(const std::string& a, const std::string& b) {
  FileIdentity identityA;
  FileIdentity identityB;
  if (IdentityOf(a, &identityA) && IdentityOf(b, &identityB)) return Same(identityA, identityB);
  // One of them is not there yet: the same name (in any case) in the same folder.
  const std::string fileA = FollowLinks(a);
  const std::string fileB = FollowLinks(b);
  if (_wcsicmp(Wide(BaseOf(fileA)).c_str(), Wide(BaseOf(fileB)).c_str()) != 0) return false;
  FileIdentity folderA;
  FileIdentity folderB;
  if (IdentityOf(FolderOf(fileA), &folderA) && IdentityOf(FolderOf(fileB), &folderB)) {
    return Same(folderA, folderB);
  }
  return _wcsicmp(Wide(FolderOf(fileA)).c_str(), Wide(FolderOf(fileB)).c_str()) == 0;
}

namespace {

// The file is replaced at the end through a new file in the same folder: that must work.
bool FolderTakesNewFiles(const std::string& folder, std::string* why) {
  std::string probe;
  const HANDLE probeFile = CreateTemporary(folder, &probe);
  if (probeFile == INVALID_HANDLE_VALUE) {
    *why = "cannot create a file in " + folder + ": " + Reason(GetLastError());
    return false;
  }
  CloseHandle(probeFile);
  Remove(probe);
  return true;
}

// A folder, a device or a pipe is never held: its reader refuses it. A name that opens nothing
// may still be made.
bool NamesNothingIrregular(const std::string& file) {
  const HANDLE looked = OpenToLookAt(file);
  if (looked == INVALID_HANDLE_VALUE) return true;
  const bool regular = IsRegular(looked);
  CloseHandle(looked);
  return regular;
}

struct HoldOpen {
  HANDLE handle;       // INVALID_HANDLE_VALUE: neither opened nor made
  bool created;        // made by this run
  bool madeByAnother;  // missing, then made by another run before this one could
};

// Opened for writing where it may be: a system that lends the lock to the file system (Wine, for
// the programs of other prefixes) then takes the exclusive kind. A lock needs no right to write
// the file, which is replaced through the folder: a read-only one is held as it can be.
HoldOpen OpenToHold(const std::string& file) {
  HoldOpen opened = {Open(file, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL),
                     false, false};
  if (opened.handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    opened.handle = Open(file, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  }
  if (opened.handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    opened.handle = Open(file, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    opened.created = opened.handle != INVALID_HANDLE_VALUE;
    opened.madeByAnother = !opened.created && GetLastError() == ERROR_FILE_EXISTS;
  }
  return opened;
}

// Locks the hold's byte. False when another run holds the file, or it cannot be locked (*result
// says which); the file is closed then, and gone again if this run made it.
bool Lock(const HoldOpen& opened, const std::string& file, std::string* why,
          FileHoldResult* result) {
  OVERLAPPED place = {};
  place.OffsetHigh = kHoldByteHigh;
  constexpr DWORD kExclusiveNow = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(opened.handle, kExclusiveNow, 0, 1, 0, &place)) return true;
  const DWORD error = GetLastError();
  CloseHandle(opened.handle);
  if (opened.created) Remove(file);
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    *result = FileHoldResult::kInUse;
  } else {
    *why = "cannot lock it: " + Reason(error);
    *result = FileHoldResult::kFailed;
  }
  return false;
}

// The hold keeps the locked file as a descriptor, as on other systems.
FileHoldResult Keep(const HoldOpen& opened, FileHold* hold, std::string* why) {
  hold->fd = _open_osfhandle(reinterpret_cast<intptr_t>(opened.handle), _O_RDONLY);
  if (hold->fd < 0) {
    CloseHandle(opened.handle);
    *why = "cannot hold it";
    return FileHoldResult::kFailed;
  }
  hold->created = opened.created;
  gHeld = hold;
  return FileHoldResult::kHeld;
}

// One try at holding the file of that name. False when the name changed hands meanwhile and the
// try is to be made again; otherwise *result says how it ended. A file that is not regular or
// cannot be opened is left unheld, to its reader's own message.
bool TryToHold(const std::string& file, FileHold* hold, std::string* why, FileHoldResult* result) {
  *result = FileHoldResult::kHeld;
  if (!NamesNothingIrregular(file)) return true;
  const HoldOpen opened = OpenToHold(file);
  if (opened.madeByAnother) return false;
  if (opened.handle == INVALID_HANDLE_VALUE) return true;
  if (!Lock(opened, file, why, result)) return true;
  // The file locked must still be the one of that name: a run that has just ended may have
  // put a new one in its place.
  FileIdentity held;
  FileIdentity named;
  if (IdentityOf(opened.handle, &held) && IdentityOf(file, &named) && Same(held, named)) {
    *result = Keep(opened, hold, why);
    return true;
  }
  CloseHandle(opened.handle);
  return false;
}

}  // namespace

FileHoldResult HoldFile(const std::string& path, FileHold* hold, std::string* why) {
  hold->fd = -1;
  hold->created = false;
  const std::string file = FollowLinks(path);
  if (!FolderTakesNewFiles(FolderOf(file), why)) return FileHoldResult::kFailed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    FileHoldResult result = FileHoldResult::kHeld;
    if (TryToHold(file, hold, why, &result)) return result;
  }
  // Under Wine a symbolic link to a file that is not there reads as missing and as existing.
  *why =
      "it can be neither opened nor made (a link to a file that is not there, or another "
      "program replacing it)";
  return FileHoldResult::kFailed;
}

void ReleaseFile(const std::string& path, FileHold* hold, bool removeIfMadeEmpty) {
  if (gHeld == hold) gHeld = nullptr;
  if (hold->fd < 0) return;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime gives a descriptor's handle so
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(hold->fd));
  if (hold->created && removeIfMadeEmpty) {
    LARGE_INTEGER size;
    FileIdentity held;
    FileIdentity named;
    const std::string file = FollowLinks(path);
    if (GetFileSizeEx(handle, &size) && size.QuadPart == 0 && IdentityOf(handle, &held) &&
        IdentityOf(file, &named) && Same(held, named)) {
      Remove(file);  // the hold shares deletion: the file goes when the hold is closed
    }
  }
  _close(hold->fd);
  hold->fd = -1;
}
