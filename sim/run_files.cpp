#include "sim/run_files.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

#if !defined(_WIN32)
std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder's path with every link and "." or ".." resolved; path as given when it cannot be.
std::string RealFolder(const std::string& folder) {
  char real[PATH_MAX];
  return realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
}
#endif

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

#if defined(_WIN32)

std::string FollowLinks(const std::string& path) {
  return path;
}

bool SameFile(const std::string& a, const std::string& b) {
  return _stricmp(a.c_str(), b.c_str()) == 0;
}

bool HoldSimState(const std::string& path, SimStateHold* hold, std::string* error) {
  // Only the place is checked: a new file must be possible in the state file's folder.
  hold->created = false;
  hold->written = false;
  struct _stat64 info;
  const std::string folder = FolderOf(path);
  if (_stat64(folder.c_str(), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFDIR) {
    *error = "--state " + path + ": no folder " + folder;
    return false;
  }
  return true;
}

void ReleaseSimState(const std::string&, SimStateHold*) {}

#else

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

bool HoldSimState(const std::string& path, SimStateHold* hold, std::string* error) {
  hold->fd = -1;
  hold->created = false;
  hold->written = false;
  const std::string file = FollowLinks(path);
  const std::string folder = FolderOf(file);
  auto fail = [&](const std::string& why) {
    *error = "--state " + path + ": " + why;
    return false;
  };
  // The state is written at the end through a new file in the same folder: that must work.
  std::string probe = folder + "/.vkupdate-sim-XXXXXX";
  const int probeFd = mkostemp(probe.data(), O_CLOEXEC);
  if (probeFd < 0) return fail("cannot create a file in " + folder + ": " + std::strerror(errno));
  close(probeFd);
  unlink(probe.c_str());

  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat found;
    // A FIFO, a device or a folder is never opened: the state reader refuses it.
    if (stat(file.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) return true;
    // A lock needs no right to write the file: the state replaces it through the folder.
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
      fd = open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) continue;  // another run made it just now
    }
    // A file that cannot be opened is left to the state reader's own message.
    if (fd < 0) return true;
    struct stat held;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      return true;  // not a regular file: the state reader refuses it
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int why = errno;
      if (created) unlink(file.c_str());
      close(fd);
      return fail(why == EWOULDBLOCK ? "the state file is in use by another run of vkupdate-sim"
                                     : std::string("cannot lock it: ") + std::strerror(why));
    }
    // The file locked must still be the one of that name: a run that has just ended may have
    // put a new one in its place.
    struct stat named;
    if (stat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      hold->fd = fd;
      hold->created = created;
      return true;
    }
    close(fd);
  }
  return fail("it keeps being replaced by another program");
}

void ReleaseSimState(const std::string& path, SimStateHold* hold) {
  if (hold->fd < 0) return;
  if (hold->created && !hold->written) {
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

#endif
