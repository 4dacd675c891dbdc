// Whole-file services for vkupdate-sim's state, report and image files: a read that never blocks
// on what is not a regular file, a replacement that is never seen half-written, links followed,
// and a file held by one run at a time. Linux and Windows each implement them; paths are UTF-8 on
// Windows.
#pragma once

#include <cstddef>
#include <string>

enum class FileRead { kOk, kMissing, kNotRegular, kTooLarge, kFailed };

// Reads a whole regular file of at most maxSize bytes; errorNumber is the system's number of a
// failure (errno on Linux, the last error on Windows; 0 when there is none). A FIFO or a device is
// refused before anything is read from it, so the program never waits on one.
FileRead ReadRegularFile(const std::string& path, size_t maxSize, std::string* content,
                         int* errorNumber);

// Writes content to a new file beside path, flushes it to the disk and renames it over path: a
// reader sees the old file or the new one, never a part, and no temporary file stays behind. An
// existing path that is not a regular file (a FIFO, a device) is not replaced; a symbolic link
// stays, and the file it names gets the content. A file that was there keeps its mode; a new one
// gets the mode of any new file (on Linux 0666 less the umask). False with a message ("cannot
// write PATH: why") when it could not be written whole.
bool ReplaceFile(const std::string& path, const std::string& content, std::string* error);

// The system's reason for a failure that ReadRegularFile reported by errorNumber.
std::string FileErrorText(int errorNumber);

// True when path is a folder; otherwise false with why ("not a folder", or the system's reason).
bool IsFolder(const std::string& path, std::string* why);

// The folder that holds the file path names: "." for a bare name, "/" for one at the root.
std::string FolderOf(const std::string& path);

// The file that path names, symbolic links followed (also a link to a file not there yet); path
// itself when it is no link.
std::string FollowLinks(const std::string& path);

// True when the two paths name one file: by name, through links, or as two links to one file.
bool SameFile(const std::string& a, const std::string& b);

// A file held by this process for a whole run, so that a second run cannot take it meanwhile.
struct FileHold {
  int fd = -1;           // the file, locked while it is held
  bool created = false;  // it did not exist: an empty file was made to lock
};

enum class FileHoldResult { kHeld, kInUse, kFailed };

// Takes the file named by path (links followed) for the run: its folder must exist and take a new
// file, and no other run may hold it. A file that does not exist is made empty. A path that is
// not a regular file, or that cannot be opened, is not held (kHeld all the same): its reader
// refuses it with its own message. kFailed comes with why.
FileHoldResult HoldFile(const std::string& path, FileHold* hold, std::string* why);
// Lets the file go; removeIfMadeEmpty removes the empty file that HoldFile made, when it is still
// empty and still the one of that name.
void ReleaseFile(const std::string& path, FileHold* hold, bool removeIfMadeEmpty);
