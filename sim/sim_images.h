// The update images that vkupdate-sim's --images folder gives, in place of the program's own, to
// the updater and to the model alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/host_services.h"
#include "update/images.h"

// Largest image file taken from --images: an image is exactly this long.
inline constexpr size_t kMaxImageFileSize = kImageSize;

// The folder's record of the images' digests, SHA256SUMS in sha256sum's format. Without one the
// images are read unchecked (the tests' own images).
inline constexpr char kSimDigestRecordFile[] = "SHA256SUMS";

// A folder of images that a run takes in place of the program's own: its path, and its record of
// digests as read once, when the run took the folder.
struct SimImagesFolder {
  std::string dir;
  FileRead digestsRead = FileRead::kMissing;
  std::string digests;
};

SimImagesFolder TakeSimImagesFolder(const std::string& dir);
bool SimImagesFolderKeepsDigests(const SimImagesFolder& folder);

// Lends the run's folder to the two readers below, which the host table calls without one, for
// as long as this object lives; the folder lent before comes back after it.
class SimImagesFolderLoan {
 public:
  explicit SimImagesFolderLoan(const SimImagesFolder* folder);
  ~SimImagesFolderLoan();
  SimImagesFolderLoan(const SimImagesFolderLoan&) = delete;
  SimImagesFolderLoan& operator=(const SimImagesFolderLoan&) = delete;

 private:
  const SimImagesFolder* previous_;
};

// The host table's readers of the lent folder, standing in for the program's own resources: image
// files NAME (only a regular file of at most 16384 bytes is read) and the record of digests.
ResourceResult ReadImageFromDir(const char* programPath, const char* name, uint8_t* image,
                                size_t size);
ResourceResult ReadDigestRecordFromDir(const char* programPath, char* text, size_t capacity,
                                       size_t* length);

// Gives the model the images the updater will read (from imagesDir, or the program's own when it
// is empty), so that it confirms only the boot loader they make. False with a message when
// imagesDir is not a folder; images that cannot be read stop the updater itself, with its own
// message.
bool GiveSimModelTheImages(const std::string& imagesDir, std::string* error);
