// The start of a run: banner, single-instance guard, connection wait and identification.
#pragma once

#include "protocol/command_set.h"

inline constexpr char kGuardName[] = "DorvanKesh";

struct SessionStart {
  bool identified;  // false: the run ends with exitCode
  int exitCode;
  RecorderIdentity identity;
};

SessionStart StartSession();
