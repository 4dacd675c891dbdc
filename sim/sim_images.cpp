/*
 * Reads update images and the SHA256SUMS record from a --images folder, for the updater through
 * the host table and for the model directly. A run takes the folder once, reading its digest
 * record up front. A SimImagesFolderLoan puts it in a global that the two host readers
 * dereference, so they may run only while a loan is alive. GiveSimModelTheImages loads the model
 * with the same images, either from the folder or from the program's own resources.
 */
#include "sim/sim_images.h"

#include <cstring>

#include "platform/files.h"
#include "sim/recorder.h"

namespace {

// The folder that the run lends the host table's readers; null while none is.
const SimImagesFolder* gLentFolder = nullptr;

ResourceResult ReadImageFile(const std::string& dir, const char* name, uint8_t* image, size_t size,
                             bool tell) {
  const std::string path = dir + "/" + name;
  std::string content;
  int errorNumber = 0;
  // The limit is never below size, so an image of the requested length is not cut off by the cap.
  const size_t limit = size > kMaxImageFileSize ? size : kMaxImageFileSize;
  const FileRead read = ReadRegularFile(path, limit, &content, &errorNumber);
  const char* why = read == FileRead::kNotRegular ? "is not a regular file"
                    : read == FileRead::kTooLarge ? "is longer than 16384 bytes"
                                                  : nullptr;
  // Only not-regular and too-large files are worded here. A missing file or another failed read is
  // left for the caller to report.
  if (why != nullptr && tell) {
    const std::string message = "vkupdate-sim: " + path + " " + why + "\n";
    Host().writeError(message.data(), message.size());
  }
  switch (read) {
    case FileRead::kOk:
      break;
    case FileRead::kMissing:
      return ResourceResult::kMissing;
    default:
      return ResourceResult::kUnreadable;
  }
  // Longer content is accepted and only its first size bytes are copied.
  if (content.size() < size) return ResourceResult::kShort;
  std::memcpy(image, content.data(), size);
  return ResourceResult::kOk;
}

// The same files for the model's own use, without a word: the updater's reads tell the user. The
// model names the folder where a program's reader names the program.
ResourceResult ReadImageQuietly(const char* folder, const char* name, uint8_t* image, size_t size) {
  return ReadImageFile(folder, name, image, size, false);
}

}  // namespace

SimImagesFolder TakeSimImagesFolder(const std::string& dir) {
  SimImagesFolder folder;
  folder.dir = dir;
  int errorNumber = 0;
  folder.digestsRead = ReadRegularFile(dir + "/" + kSimDigestRecordFile, kMaxDigestRecordSize,
                                       &folder.digests, &errorNumber);
  return folder;
}

bool SimImagesFolderKeepsDigests(const SimImagesFolder& folder) {
  // Any state but missing, unreadable included, counts as keeping digests, and
  // ReadDigestRecordFromDir then reports the failure.
  return !folder.dir.empty() && folder.digestsRead != FileRead::kMissing;
}

SimImagesFolderLoan::SimImagesFolderLoan(const SimImagesFolder* folder) : previous_(gLentFolder) {
  gLentFolder = folder;
}

SimImagesFolderLoan::~SimImagesFolderLoan() {
  gLentFolder = previous_;
}

ResourceResult ReadDigestRecordFromDir(const char*, char* text, size_t capacity, size_t* length) {
  *length = 0;
  const SimImagesFolder& folder = *gLentFolder;
  const char* why = folder.digestsRead == FileRead::kNotRegular ? "is not a regular file"
                    : folder.digestsRead == FileRead::kTooLarge
                        ? "is too long for a record of digests"
                    : folder.digestsRead != FileRead::kOk ? "cannot be read"
                                                          : nullptr;
  // A record within the read limit can still exceed the caller's buffer, and it is then refused
  // whole rather than cut.
  if (why == nullptr && folder.digests.size() > capacity) {
    why = "is too long for a record of digests";
  }
  if (why != nullptr) {
    const std::string message =
        "vkupdate-sim: " + folder.dir + "/" + kSimDigestRecordFile + " " + why + "\n";
    Host().writeError(message.data(), message.size());
    return ResourceResult::kUnreadable;
  }
  // The record is counted by *length, not a C string:
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(text, folder.digests.data(), folder.digests.size());
  *length = folder.digests.size();
  return ResourceResult::kOk;
}

// The programPath argument is ignored and the lent folder decides. Unlike the model's quiet reads,
// a rejected file is reported to the user.
ResourceResult ReadImageFromDir(const char*, const char* name, uint8_t* image, size_t size) {
  return ReadImageFile(gLentFolder->dir, name, image, size, true);
}

bool GiveSimModelTheImages(const std::string& imagesDir, std::string* error) {
  if (!imagesDir.empty()) {
    // A folder that is not there is the option's fault, not the program's images'.
    std::string why;
    if (!IsFolder(imagesDir, &why)) {
      *error = "--images " + imagesDir + ": " + why;
      return false;
    }
    LoadSimProgramImages(ReadImageQuietly, imagesDir.c_str());
    return true;
  }
  std::string path(kProgramPathSize, '\0');
  if (Host().getProgramPath(path.data(), path.size())) {
    LoadSimProgramImages(Host().readResource, path.c_str());
  } else {
    // Without a program path the model's images are cleared.
    ClearSimProgramImages();
  }
  return true;
}
