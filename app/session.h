// The start of a run: banner, single-instance guard, connection wait and identification.
#pragma once

#include <cstddef>

#include "protocol/command_set.h"

#if defined(_WIN32)
inline constexpr size_t kProgramPathSize = 260;
#else
inline constexpr size_t kProgramPathSize = 4096;  // PATH_MAX: a path is never cut
#endif

inline constexpr char kGuardName[] = "DorvanKesh";

extern char programPath[kProgramPathSize];

struct SessionStart {
  bool identified;  // false: the run ends with exitCode
  int exitCode;
  RecorderIdentity identity;
};

SessionStart StartSession();
