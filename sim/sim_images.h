// The update images that vkupdate-sim's --images folder gives, in place of the program's own, to
// the updater and to the model alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host_services.h"
#include "update/images.h"

// Largest image file taken from --images: an image is exactly this long.
inline constexpr size_t kMaxImageFileSize = kImageSize;

// Reads image files NAME from a folder, standing in for the program's own resources. Only a
// regular file of at most 16384 bytes is read.
void SetSimImagesDir(const std::string& dir);
ResourceResult ReadImageFromDir(const char* programPath, const char* name, uint8_t* image,
                                size_t size);

// The folder's record of the images' digests, SHA256SUMS in sha256sum's format, read once when
// the folder is taken. Without one the images are read unchecked (the tests' own images).
inline constexpr char kSimDigestRecordFile[] = "SHA256SUMS";
bool SimImagesDirKeepsDigests();
ResourceResult ReadDigestRecordFromDir(const char* programPath, char* text, size_t capacity,
                                       size_t* length);

// Gives the model the images the updater will read (from imagesDir, or the program's own when it
// is empty), so that it confirms only the boot loader they make. False with a message when
// imagesDir is not a folder; images that cannot be read stop the updater itself, with its own
// message.
bool GiveSimModelTheImages(const std::string& imagesDir, std::string* error);
