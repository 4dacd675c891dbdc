// The update dialogue and the program entry shared by every build of the updater.
#pragma once

#include "app/exit_codes.h"
#include "protocol/command_set.h"

// Offers the images of the program file at programPath to the identified recorder.
int RunUpdateDialogue(const char* programPath, RecorderIdentity* identity);
// The whole run: StartSession, then the dialogue; returns the process exit code.
int RunUpdater();
