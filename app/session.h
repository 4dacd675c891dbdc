// The start of a run: banner, single-instance guard, connection wait and identification.
#pragma once

#include "link/driver_link.h"
#include "platform/host_services.h"
#include "protocol/command_set.h"

inline constexpr char kGuardName[] = "DorvanKesh";

// A recorder that the system lists but whose driver has no name for it must stay so this long
// before the run says so: a recorder that has just arrived is listed before its driver has it.
inline constexpr uint64_t kNotBoundHintAfterMs = 2000;
// The wait asks the driver why the recorder is absent at most this often.
inline constexpr uint64_t kAbsenceAskEveryMs = 1000;

struct SessionStart {
  bool identified;  // false: the run ends with exitCode
  int exitCode;
  RecorderIdentity identity;
  // Where the recorder identified sits on the bus, as the driver tells it when the first request
  // is due; the link takes no recorder elsewhere for it from then on.
  RecorderPlace place;
  // The full path of the program's own executable, whose images the run installs; empty when the
  // system cannot tell.
  char programPath[kProgramPathSize];
};

// keptPlace is the run's record of where its recorder sits, which the run lends to the link
// (RecorderPlaceLoan): the session clears it first and fills it in once it has found the recorder,
// right before the first request.
SessionStart StartSession(RecorderPlace* keptPlace);
