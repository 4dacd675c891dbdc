// The update dialogue and the program entry shared by every build of the updater.
#pragma once

#include "protocol/command_set.h"

// The program stops with this code when its own update images cannot be read whole.
inline constexpr int kExitImagesUnreadable = 3;

int RunUpdateDialogue(RecorderIdentity* identity);
// The whole run: StartSession, then the dialogue; returns the process exit code.
int RunUpdater();
