// What the program learns of the recorder at the start of a run.
#pragma once

#include "protocol/command_set.h"

struct RecorderIdentity {
  VersionWord bootLoaderVersion;
  VersionWord firmwareVersion;
  SerialNumber serialNumber;
};
