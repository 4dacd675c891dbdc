// The start of a run: banner, single-instance guard, connection wait and identification.
#pragma once

#include "platform/host_services.h"
#include "protocol/command_set.h"

inline constexpr char kGuardName[] = "DorvanKesh";

// Written once to standard error when the recorder is on the bus but the system does not let the
// program open it.
inline constexpr char kAccessDeniedHint[] =
    "vkupdate: the recorder is connected but access to it was denied; install the udev rule "
    "60-vkupdate.rules (see vkupdate(1)) and plug the recorder in again.\n";

struct SessionStart {
  bool identified;  // false: the run ends with exitCode
  int exitCode;
  RecorderIdentity identity;
  // The full path of the program's own executable, whose images the run installs; empty when the
  // system cannot tell.
  char programPath[kProgramPathSize];
};

SessionStart StartSession();
