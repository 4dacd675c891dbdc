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

// Gives the model the images the updater will read (from imagesDir, or the program's own when it
// is empty), so that it confirms only the boot loader they make. False with a message when
// imagesDir is not a folder; images that cannot be read stop the updater itself, with its own
// message.
bool GiveSimModelTheImages(const std::string& imagesDir, std::string* error);
