/*
 * Defines the run's fixed buffers; as globals they start zero-filled.
 */
#include "update/run_data.h"

char programPath[kProgramPathSize];
UpdateImage firmwareImage;
VersionWord offeredFirmwareVersion = 0;
VersionWord requiredBootLoaderVersion = 0;
UpdateImage bootLoaderImage;
