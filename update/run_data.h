// The data that one run of the updater keeps from start to end, in fixed buffers. Each is set once
// (the serial number aside, which lives in the session's RecorderIdentity) and only read after.
#pragma once

#include <cstddef>

#include "protocol/command_set.h"
#include "update/images.h"

#if defined(_WIN32)
inline constexpr size_t kProgramPathSize = 260;
#else
inline constexpr size_t kProgramPathSize = 4096;  // PATH_MAX: a path is never cut
#endif

// The full path of the program's own executable, whose images the run installs. Set by
// StartSession before anything is printed.
extern char programPath[kProgramPathSize];

// The descrambled firmware image and its two version fields. Set by LoadFirmwareImage, before the
// firmware is offered.
extern UpdateImage firmwareImage;
extern VersionWord offeredFirmwareVersion;
extern VersionWord requiredBootLoaderVersion;

// The descrambled boot-loader image, completed from the firmware image. Set by
// LoadBootLoaderImage, only when the boot loader must be replaced.
extern UpdateImage bootLoaderImage;
