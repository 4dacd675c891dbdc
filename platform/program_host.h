// The console and process services of the platform the program is built for, with the calls
// that set them up at start and finish them at the end.
#pragma once

#if defined(_WIN32)
#include "platform/windows/windows_host.h"

inline const HostServices& ProgramHostServices() {
  return WindowsHostServices();
}
inline void StartProgramHost() {
  StartWindowsHost();
}
inline void FinishProgramHost() {
  FinishWindowsHost();
}
#else
#include "platform/linux/linux_host.h"

inline const HostServices& ProgramHostServices() {
  return LinuxHostServices();
}
inline void StartProgramHost() {
  StartLinuxHost();
}
inline void FinishProgramHost() {
  RestoreLinuxTerminal();
}
#endif
