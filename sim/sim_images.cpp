#include "sim/sim_images.h"

#include <cstring>

#include "platform/files.h"
#include "sim/recorder.h"

namespace {

std::string gImagesDir;
// SHA256SUMS as read when the folder was taken.
FileRead gDigestsRead = FileRead::kMissing;
std::string gDigests;

ResourceResult ReadImageFile(const char* name, uint8_t* image, size_t size, bool tell) {
  const std::string path = gImagesDir + "/" + name;
  std::string content;
  int errorNumber = 0;
  const size_t limit = size > kMaxImageFileSize ? size : kMaxImageFileSize;
  const FileRead read = ReadRegularFile(path, limit, &content, &errorNumber);
  const char* why = read == FileRead::kNotRegular ? "is not a regular file"
                    : read == FileRead::kTooLarge ? "is longer than 16384 bytes"
                                                  : nullptr;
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
  if (content.size() < size) return ResourceResult::kShort;
  std::memcpy(image, content.data(), size);
  return ResourceResult::kOk;
}

// The same files for the model's own use, without a word: the updater's reads tell the user.
ResourceResult ReadImageQuietly(const char*, const char* name, uint8_t* image, size_t size) {
  return ReadImageFile(name, image, size, false);
}

}  // namespace

void SetSimImagesDir(const std::string& dir) {
  gImagesDir = dir;
  int errorNumber = 0;
  gDigests.clear();
  gDigestsRead = ReadRegularFile(dir + "/" + kSimDigestRecordFile, kMaxDigestRecordSize, &gDigests,
                                 &errorNumber);
}

bool SimImagesDirKeepsDigests() {
  return !gImagesDir.empty() && gDigestsRead != FileRead::kMissing;
}

ResourceResult ReadDigestRecordFromDir(const char*, char* text, size_t capacity, size_t* length) {
  *length = 0;
  const char* why = gDigestsRead == FileRead::kNotRegular ? "is not a regular file"
                    : gDigestsRead == FileRead::kTooLarge ? "is too long for a record of digests"
                    : gDigestsRead != FileRead::kOk       ? "cannot be read"
                                                          : nullptr;
  if (why == nullptr && gDigests.size() > capacity) why = "is too long for a record of digests";
  if (why != nullptr) {
    const std::string message =
        "vkupdate-sim: " + gImagesDir + "/" + kSimDigestRecordFile + " " + why + "\n";
    Host().writeError(message.data(), message.size());
    return ResourceResult::kUnreadable;
  }
  // The record is counted by *length, not a C string:
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(text, gDigests.data(), gDigests.size());
  *length = gDigests.size();
  return ResourceResult::kOk;
}

ResourceResult ReadImageFromDir(const char*, const char* name, uint8_t* image, size_t size) {
  return ReadImageFile(name, image, size, true);
}

bool GiveSimModelTheImages(const std::string& imagesDir, std::string* error) {
  if (!imagesDir.empty()) {
    // A folder that is not there is the option's fault, not the program's images'.
    std::string why;
    if (!IsFolder(imagesDir, &why)) {
      *error = "--images " + imagesDir + ": " + why;
      return false;
    }
    SetSimImagesDir(imagesDir);
    LoadSimProgramImages(ReadImageQuietly, "");
    return true;
  }
  static char path[kProgramPathSize];
  if (Host().getProgramPath(path, sizeof(path))) {
    LoadSimProgramImages(Host().readResource, path);
  } else {
    ClearSimProgramImages();
  }
  return true;
}
