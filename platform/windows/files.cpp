// The file services on Windows: the C runtime's calls and MoveFileEx. A held file is not locked:
// only its folder is checked.
#include "platform/files.h"

#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// windows.h makes ReplaceFile a name for the system's own call; the one of files.h is meant here.
#undef ReplaceFile

FileRead ReadRegularFile(const std::string& path, size_t maxSize, std::string* content,
                         int* errorNumber) {
  content->clear();
  *errorNumber = 0;
  struct _stat64 info;
  if (_stat64(path.c_str(), &info) != 0) {
    *errorNumber = errno;
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return FileRead::kNotRegular;
  if (static_cast<uint64_t>(info.st_size) > maxSize) return FileRead::kTooLarge;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *errorNumber = errno;
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    content->append(chunk, got);
    if (content->size() > maxSize) break;
  }
  const bool failed = std::ferror(file) != 0;
  if (failed) *errorNumber = errno;
  std::fclose(file);
  if (failed) return FileRead::kFailed;
  return content->size() > maxSize ? FileRead::kTooLarge : FileRead::kOk;
}

bool ReplaceFile(const std::string& path, const std::string& content, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + path + ": " + why;
    return false;
  };
  struct _stat64 info;
  if (_stat64(path.c_str(), &info) == 0 && (info.st_mode & _S_IFMT) != _S_IFREG) {
    return fail("not a regular file");
  }
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    return fail(std::strerror(errno));
  }
  bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  ok = std::fflush(file) == 0 && ok;
  ok = _commit(_fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    std::remove(temporary.c_str());
    return fail("the file could not be written whole");
  }
  if (!MoveFileExA(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::remove(temporary.c_str());
    return fail("cannot replace it");
  }
  return true;
}

bool IsFolder(const std::string& path, std::string* why) {
  struct _stat64 folder;
  if (_stat64(path.c_str(), &folder) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if ((folder.st_mode & _S_IFMT) != _S_IFDIR) {
    *why = "not a folder";
    return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FollowLinks(const std::string& path) {
  return path;
}

bool SameFile(const std::string& a, const std::string& b) {
  return _stricmp(a.c_str(), b.c_str()) == 0;
}

FileHoldResult HoldFile(const std::string& path, FileHold* hold, std::string* why) {
  // Only the place is checked: a new file must be possible in the file's folder.
  hold->fd = -1;
  hold->created = false;
  struct _stat64 info;
  const std::string folder = FolderOf(path);
  if (_stat64(folder.c_str(), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFDIR) {
    *why = "no folder " + folder;
    return FileHoldResult::kFailed;
  }
  return FileHoldResult::kHeld;
}

void ReleaseFile(const std::string&, FileHold*, bool) {}
