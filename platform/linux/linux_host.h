// The Linux console and process services: keys from the controlling terminal, the terminal's
// settings kept and restored, the single-instance guard, images read back from the ELF file.
#pragma once

#include "platform/host_services.h"

// Opens the terminal, turns canonical mode and echo off and arranges their restoration at every
// end of the process. Call once before the first message.
void StartLinuxHost();
// Puts the terminal back as it was found; safe to call more than once.
void RestoreLinuxTerminal();
const HostServices& LinuxHostServices();

// The pieces, also used by other builds on Linux (the simulated recorder's program, tests).
void LinuxWriteOutput(const char* text, size_t length);
void LinuxWriteError(const char* text, size_t length);
uint16_t LinuxReadKeyCode();
bool LinuxKeyWaiting();
GuardResult LinuxCreateGuard(const char* name);
bool LinuxGetProgramPath(char* path, size_t size);
void LinuxPauseMs(uint32_t milliseconds);
uint64_t LinuxNowMs();
void LinuxHoldEndingSignals();
void LinuxReleaseEndingSignals();
ResourceResult LinuxReadElfResource(const char* programPath, const char* name, uint8_t* image,
                                    size_t size);
