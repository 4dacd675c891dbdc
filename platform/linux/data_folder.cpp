// The data folder on Linux: $XDG_STATE_HOME/vkupdate (by default ~/.local/state/vkupdate) for
// vkupdate, the folder that vkupdate-sim is given or picks. Files are written with POSIX calls,
// flushed with their folder, and opened without following a link in the folder.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/linux_host.h"

namespace {

char gFolder[4096] = "";
DataFolderMaking gMaking = DataFolderMaking::kWithParents;

// The line that appendDataLine writes at most, its line feeds included.
constexpr size_t kMaxLine = 4096;

void SetReason(char* why, size_t size, int errorNumber) {
  if (why == nullptr || size == 0) return;
  char text[kSystemReasonSize] = "";
  // The GNU strerror_r returns its text, in its buffer or a static one.
  const char* reason = strerror_r(errorNumber, text, sizeof(text));
  std::snprintf(why, size, "%s", reason);
}

void SetText(char* why, size_t size, const char* text) {
  if (why != nullptr && size > 0) std::snprintf(why, size, "%s", text);
}

bool IsFolder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes the folder when it is missing, as the folder's kind allows.
bool MakeFolder(char* why, size_t whySize) {
  if (gFolder[0] == 0) {
    SetText(why, whySize, "the system names no folder for the program's data");
    return false;
  }
  if (gMaking == DataFolderMaking::kWithParents) {
    char part[sizeof(gFolder)];
    for (size_t i = 1; gFolder[i] != 0; ++i) {
      if (gFolder[i] != '/') continue;
      std::memcpy(part, gFolder, i);
      part[i] = 0;
      if (mkdir(part, 0700) != 0 && errno != EEXIST) {
        SetReason(why, whySize, errno);
        return false;
      }
    }
  }
  if (mkdir(gFolder, 0700) != 0 && errno != EEXIST) {
    SetReason(why, whySize, errno);
    return false;
  }
  if (gMaking == DataFolderMaking::kPrivate) {
    // A shared temporary folder: only a folder of this user's own, closed to others, is used.
    struct stat info;
    if (lstat(gFolder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0) {
      SetText(why, whySize, "it is not a folder of this user's own, closed to others");
      return false;
    }
    return true;
  }
  if (!IsFolder(gFolder)) {
    SetReason(why, whySize, ENOTDIR);
    return false;
  }
  return true;
}

bool PathOf(const char* name, char* path, size_t size) {
  const int length = std::snprintf(path, size, "%s/%s", gFolder, name);
  return length > 0 && static_cast<size_t>(length) < size;
}

// The folder's entry of a new file reaches the disk too.
void FlushFolder() {
  const int fd = open(gFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);  // some file systems cannot flush a folder; the file itself is flushed
  close(fd);
}

bool WriteAll(int fd, const uint8_t* bytes, size_t size, int* errorNumber) {
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(fd, bytes + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      *errorNumber = wrote < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// An absolute path from the environment, or null.
const char* AbsoluteVariable(const char* name) {
  const char* value = getenv(name);  // read once at start, before anything changes it
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

DataFileResult LinuxWriteNewDataFile(const char* name, const uint8_t* bytes, size_t size, char* why,
                                     size_t whySize) {
  if (!MakeFolder(why, whySize)) return DataFileResult::kFailed;
  char path[sizeof(gFolder) + kDataFileNameSize];
  char part[sizeof(gFolder) + kDataFileNameSize + 8];
  const int partLength = std::snprintf(part, sizeof(part), "%s/.%s.part", gFolder, name);
  if (!PathOf(name, path, sizeof(path)) || partLength < 0 ||
      static_cast<size_t>(partLength) >= sizeof(part)) {
    SetReason(why, whySize, ENAMETOOLONG);
    return DataFileResult::kFailed;
  }
  if (access(path, F_OK) == 0) return DataFileResult::kExists;
  // Written under a name of its own first: a file of the final name is always whole, also when
  // the process is ended half way. A part that such an end left is taken over.
  unlink(part);
  const int fd = open(part, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetReason(why, whySize, errno);
    return DataFileResult::kFailed;
  }
  int errorNumber = 0;
  bool whole = WriteAll(fd, bytes, size, &errorNumber);
  if (whole && fsync(fd) != 0) {
    errorNumber = errno;
    whole = false;
  }
  if (close(fd) != 0 && whole) {
    errorNumber = errno;
    whole = false;
  }
  // A link never replaces a file of that name.
  if (whole && link(part, path) != 0) {
    errorNumber = errno;
    whole = false;
  }
  unlink(part);
  if (!whole) {
    if (errorNumber == EEXIST) return DataFileResult::kExists;
    SetReason(why, whySize, errorNumber);
    return DataFileResult::kFailed;
  }
  FlushFolder();
  return DataFileResult::kOk;
}

DataFileResult LinuxAppendDataLine(const char* name, const char* line, size_t length, char* why,
                                   size_t whySize) {
  if (length + 1 > kMaxLine) {
    SetReason(why, whySize, E2BIG);
    return DataFileResult::kFailed;
  }
  if (!MakeFolder(why, whySize)) return DataFileResult::kFailed;
  char path[sizeof(gFolder) + kDataFileNameSize];
  if (!PathOf(name, path, sizeof(path))) {
    SetReason(why, whySize, ENAMETOOLONG);
    return DataFileResult::kFailed;
  }
  // Read too: the last byte tells whether the last line is whole.
  const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetReason(why, whySize, errno);
    return DataFileResult::kFailed;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    SetReason(why, whySize, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    close(fd);
    return DataFileResult::kFailed;
  }
  // A last line cut off (the computer lost power while it was written) stays a line of its own.
  char buffer[kMaxLine];
  size_t start = 0;
  char last = '\n';
  if (info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
    buffer[start++] = '\n';
  std::memcpy(buffer + start, line, length);
  const size_t total = start + length;
  ssize_t wrote = -1;
  do {
    wrote = write(fd, buffer, total);
  } while (wrote < 0 && errno == EINTR);
  int errorNumber = 0;
  if (wrote != static_cast<ssize_t>(total)) {
    errorNumber = wrote < 0 ? errno : ENOSPC;
    if (wrote > 0) (void)ftruncate(fd, info.st_size);  // no part of a line stays
  } else if (fsync(fd) != 0) {
    errorNumber = errno;
  }
  if (close(fd) != 0 && errorNumber == 0) errorNumber = errno;
  if (errorNumber != 0) {
    SetReason(why, whySize, errorNumber);
    return DataFileResult::kFailed;
  }
  if (info.st_size == 0) FlushFolder();
  return DataFileResult::kOk;
}

void LinuxListDataFiles(void (*visit)(const char* name, void* context), void* context) {
  if (gFolder[0] == 0) return;
  DIR* folder = opendir(gFolder);
  if (folder == nullptr) return;
  const int fd = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    struct stat info;
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      visit(entry->d_name, context);
  }
  closedir(folder);
}

bool LinuxReadDataFile(const char* name, uint64_t offset, uint8_t* bytes, size_t size, size_t* got,
                       uint64_t* fileSize) {
  *got = 0;
  *fileSize = 0;
  char path[sizeof(gFolder) + kDataFileNameSize];
  if (gFolder[0] == 0 || !PathOf(name, path, sizeof(path))) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  *fileSize = static_cast<uint64_t>(info.st_size);
  bool ok = true;
  while (*got < size) {
    const ssize_t read = pread(fd, bytes + *got, size - *got, static_cast<off_t>(offset + *got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) ok = false;
    if (read <= 0) break;
    *got += static_cast<size_t>(read);
  }
  close(fd);
  return ok;
}

void LinuxDataFolderPath(char* path, size_t size) {
  std::snprintf(path, size, "%s", gFolder);
}

int64_t LinuxUtcSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

bool UseLinuxDataFolder(const char* path, DataFolderMaking making) {
  gMaking = making;
  const int length = std::snprintf(gFolder, sizeof(gFolder), "%s", path);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(gFolder)) gFolder[0] = 0;
  // A trailing slash would double in the names of the files.
  for (size_t end = std::strlen(gFolder); end > 1 && gFolder[end - 1] == '/'; --end)
    gFolder[end - 1] = 0;
  return gFolder[0] != 0;
}

bool UseLinuxTemporaryDataFolder(const char* name) {
  const char* temporary = AbsoluteVariable("TMPDIR");
  char path[sizeof(gFolder)];
  const int length =
      std::snprintf(path, sizeof(path), "%s/%s-%u", temporary != nullptr ? temporary : "/tmp", name,
                    static_cast<unsigned>(geteuid()));
  if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) return false;
  return UseLinuxDataFolder(path, DataFolderMaking::kPrivate);
}

bool LinuxDefaultDataFolder(char* path, size_t size) {
  path[0] = 0;
  int length = -1;
  if (const char* state = AbsoluteVariable("XDG_STATE_HOME")) {
    length = std::snprintf(path, size, "%s/vkupdate", state);
  } else {
    const char* home = AbsoluteVariable("HOME");
    if (home == nullptr) {
      const passwd* user = getpwuid(getuid());
      if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') home = user->pw_dir;
    }
    if (home != nullptr) length = std::snprintf(path, size, "%s/.local/state/vkupdate", home);
  }
  if (length < 0 || static_cast<size_t>(length) >= size) {
    path[0] = 0;
    return false;
  }
  return true;
}
