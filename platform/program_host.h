// The console and process services of the platform the program is built for, with the calls
// that set them up at start and finish them at the end.
#pragma once

#if defined(_WIN32)
#include "platform/windows/windows_host.h"

inline const HostServices& ProgramHostServices() {
  return WindowsHostServices();
}
// The first call of the program, before any message: the console and the desktop set up for it.
inline void StartProgramProcess() {
  StartWindowsProcess();
}
// The command line's arguments in UTF-8, whatever the ANSI code page can show.
inline void TakeProgramArguments(int* argc, char*** argv) {
  WindowsUtf8Arguments(argc, argv);
}
// programName begins the line that a held ending request writes on standard error.
inline void StartProgramHost(const char* programName) {
  StartWindowsHost(programName);
}
inline void FinishProgramHost() {
  FinishWindowsHost();
}
// A function that runs before the process ends by an ending request (a signal, Ctrl+C), outside
// any signal handler. With it, a request outside the write hold waits for the next check point.
inline void SetProgramEndHook(void (*hook)()) {
  SetWindowsEndHook(hook);
}
// A check point: ends the process by an ending request that waits, the end hook first.
inline void ActOnEndingRequest() {
  WindowsActOnEndingRequest();
}
// The data folder of a program other than vkupdate: one that it is given (made when missing; its
// parent must be there), or a folder of its own, name, in the system's temporary folder.
inline bool UseGivenDataFolder(const char* path) {
  return UseWindowsDataFolder(path, false);
}
inline bool UseTemporaryDataFolder(const char* name) {
  return UseWindowsTemporaryDataFolder(name);
}
#else
#include "platform/linux/linux_host.h"

inline const HostServices& ProgramHostServices() {
  return LinuxHostServices();
}
// The first call of the program, before anything opens a file.
inline void StartProgramProcess() {
  StartLinuxProcess();
}
// The command line's arguments, as the system gives them.
inline void TakeProgramArguments(int*, char***) {}
// programName begins the line that a held signal writes on standard error.
inline void StartProgramHost(const char* programName) {
  StartLinuxHost(programName);
}
inline void FinishProgramHost() {
  RestoreLinuxTerminal();
}
// A function that runs before the process ends by a signal, outside the signal handler. With
// it, a signal outside the write hold waits for the next check point.
inline void SetProgramEndHook(void (*hook)()) {
  SetLinuxEndHook(hook);
}
// A check point: ends the process by a signal that waits, the end hook first.
inline void ActOnEndingRequest() {
  LinuxActOnEndingRequest();
}
// The data folder of a program other than vkupdate: one that it is given (made when missing; its
// parent must be there), or a folder of its own, name, in the system's temporary folder (taken only
// when it is the user's own and closed to others).
inline bool UseGivenDataFolder(const char* path) {
  return UseLinuxDataFolder(path, DataFolderMaking::kLastOnly);
}
inline bool UseTemporaryDataFolder(const char* name) {
  return UseLinuxTemporaryDataFolder(name);
}
#endif
