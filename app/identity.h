// What the program learns of the recorder at the start of a run.
#pragma once

#include "protocol/command_set.h"

struct RecorderIdentity {
  VersionWord bootLoaderVersion;
  VersionWord firmwareVersion;
  SerialNumber serialNumber;
  // The 21 bytes as the recorder gave them. A serial number that the upkeep once lengthened to 21
  // characters fills all of them, one more than serialNumber keeps; these go back whenever the
  // upkeep leaves the text as it is, so that last character is never lost.
  SerialNumber recorderSerial;
};
