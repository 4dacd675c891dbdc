// The update dialogue and the program entry shared by every build of the updater.
#pragma once

#include "protocol/command_set.h"

// The program stops with this code when its own update images cannot be read whole.
inline constexpr int kExitImagesUnreadable = 3;

// Offers the images of the program file at programPath to the identified recorder.
int RunUpdateDialogue(const char* programPath, RecorderIdentity* identity);
// The whole run: StartSession, then the dialogue; returns the process exit code.
int RunUpdater();
