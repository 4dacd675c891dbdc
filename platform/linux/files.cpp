// The file services on Linux: POSIX calls, with a lock (flock) for a held file.
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// A short name of its own, so that it fits beside a file whose name is as long as a name can be.
constexpr char kTemporaryName[] = "/.vkupdate-sim-XXXXXX";

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder's path with every link and "." or ".." resolved; path as given when it cannot be.
std::string RealFolder(const std::string& folder) {
  char real[PATH_MAX];
  return realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
}

}  // namespace

FileRead ReadRegularFile(const std::string& path, size_t maxSize, std::string* content,
                         int* errorNumber) {
  content->clear();
  *errorNumber = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *errorNumber = errno;
    return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *errorNumber = errno;
    close(fd);
    return FileRead::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return FileRead::kNotRegular;
  }
  if (static_cast<uint64_t>(info.st_size) > maxSize) {
    close(fd);
    return FileRead::kTooLarge;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *errorNumber = errno;
      close(fd);
      return FileRead::kFailed;
    }
    if (got == 0) break;
    content->append(chunk, static_cast<size_t>(got));
    if (content->size() > maxSize) break;  // it grew since fstat
  }
  close(fd);
  return content->size() > maxSize ? FileRead::kTooLarge : FileRead::kOk;
}

bool ReplaceFile(const std::string& givenPath, const std::string& content, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "cannot write " + givenPath + ": " + why;
    return false;
  };
  const std::string path = FollowLinks(givenPath);
  struct stat info;
  const bool existed = stat(path.c_str(), &info) == 0;
  if (existed && !S_ISREG(info.st_mode)) {
    return fail("not a regular file");
  }
  const std::string folder = FolderOf(path);
  std::string temporary = folder + kTemporaryName;
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(std::strerror(errno));
  }
  // The file replaced keeps its mode; a new one gets what any new file gets, not the temporary
  // file's 0600.
  mode_t mode = 0666;
  if (existed) {
    mode = info.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  int problem = fchmod(fd, mode) == 0 ? 0 : errno;
  size_t written = 0;
  while (problem == 0 && written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = errno;
    if (n > 0) written += static_cast<size_t>(n);
  }
  if (problem == 0 && fsync(fd) != 0) problem = errno;
  if (close(fd) != 0 && problem == 0) problem = errno;
  if (problem == 0 && rename(temporary.c_str(), path.c_str()) != 0) problem = errno;
  if (problem != 0) {
    unlink(temporary.c_str());
    return fail(std::strerror(problem));
  }
  // The rename itself reaches the disk with the folder.
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return true;
}

std::string FileErrorText(int errorNumber) {
  return errorNumber != 0 ? std::strerror(errorNumber) : "read error";
}

bool IsFolder(const std::string& path, std::string* why) {
  struct stat folder;
  if (stat(path.c_str(), &folder) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(folder.st_mode)) {
    *why = "not a folder";
    return false;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FollowLinks(const std::string& path) {
  std::string current = path;
  // As many as the system itself follows; a loop of links is left as it is, and fails later.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char target[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), target, sizeof(target) - 1);
    if (length <= 0) return current;
    target[length] = 0;
    current = target[0] == '/' ? std::string(target) : FolderOf(current) + "/" + target;
  }
  return current;
}

bool SameFile(const std::string& a, const std::string& b) {
  const std::string fileA = FollowLinks(a);
  const std::string fileB = FollowLinks(b);
  struct stat infoA;
  struct stat infoB;
  if (stat(fileA.c_str(), &infoA) == 0 && stat(fileB.c_str(), &infoB) == 0)
    return infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
  // One of them is not there yet: the same name in the same folder.
  return BaseOf(fileA) == BaseOf(fileB) &&
         RealFolder(FolderOf(fileA)) == RealFolder(FolderOf(fileB));
}

namespace {

// The file is replaced at the end through a new file in the same folder: that must work.
bool FolderTakesNewFiles(const std::string& folder, std::string* why) {
  std::string probe = folder + kTemporaryName;
  const int probeFd = mkostemp(probe.data(), O_CLOEXEC);
  if (probeFd < 0) {
    *why = "cannot create a file in " + folder + ": " + std::strerror(errno);
    return false;
  }
  close(probeFd);
  unlink(probe.c_str());
  return true;
}

struct HoldOpen {
  int fd;              // -1: neither opened nor made
  bool created;        // made by this run
  bool madeByAnother;  // missing, then made by another run before this one could
};

// A lock needs no right to write the file: it is replaced through the folder.
HoldOpen OpenToHold(const std::string& file) {
  HoldOpen opened = {open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), false, false};
  if (opened.fd < 0 && errno == ENOENT) {
    opened.fd = open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    opened.created = opened.fd >= 0;
    opened.madeByAnother = opened.fd < 0 && errno == EEXIST;
  }
  return opened;
}

// False when another run holds the file, or it cannot be locked (*result says which); the file
// is closed then, and gone again if this run made it.
bool Lock(const HoldOpen& opened, const std::string& file, std::string* why,
          FileHoldResult* result) {
  if (flock(opened.fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int error = errno;
  if (opened.created) unlink(file.c_str());
  close(opened.fd);
  if (error == EWOULDBLOCK) {
    *result = FileHoldResult::kInUse;
  } else {
    *why = std::string("cannot lock it: ") + std::strerror(error);
    *result = FileHoldResult::kFailed;
  }
  return false;
}

// One try at holding the file of that name. False when the name changed hands meanwhile and the
// try is to be made again; otherwise *result says how it ended. A file that is not regular or
// cannot be opened is left unheld, to its reader's own message.
bool TryToHold(const std::string& file, FileHold* hold, std::string* why, FileHoldResult* result) {
  *result = FileHoldResult::kHeld;
  struct stat found;
  // A FIFO, a device or a folder is never opened.
  if (stat(file.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) return true;
  const HoldOpen opened = OpenToHold(file);
  if (opened.madeByAnother) return false;
  if (opened.fd < 0) return true;
  struct stat held;
  if (fstat(opened.fd, &held) != 0 || !S_ISREG(held.st_mode)) {
    close(opened.fd);
    return true;
  }
  if (!Lock(opened, file, why, result)) return true;
  // The file locked must still be the one of that name: a run that has just ended may have
  // put a new one in its place.
  struct stat named;
  if (stat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    hold->fd = opened.fd;
    hold->created = opened.created;
    return true;
  }
  close(opened.fd);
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
  *why = "it keeps being replaced by another program";
  return FileHoldResult::kFailed;
}

void ReleaseFile(const std::string& path, FileHold* hold, bool removeIfMadeEmpty) {
  if (hold->fd < 0) return;
  if (hold->created && removeIfMadeEmpty) {
    struct stat held;
    struct stat named;
    const std::string file = FollowLinks(path);
    if (fstat(hold->fd, &held) == 0 && held.st_size == 0 && stat(file.c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      unlink(file.c_str());
    }
  }
  close(hold->fd);
  hold->fd = -1;
}
