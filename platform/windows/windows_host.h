// The Windows console and process services: keys from the console itself (CONIN$), output
// through the C runtime's text-mode standard output, the named-mutex guard, the program's own path
// and the update images read back as RT_RCDATA resources of the executable.
#pragma once

#include "platform/host_services.h"

// Opens the console for keys and sets standard output up. Call once before the first message.
void StartWindowsHost();
// Writes out what standard output and standard error still hold; safe to call more than once.
void FinishWindowsHost();
const HostServices& WindowsHostServices();

// The pieces.
void WindowsWriteOutput(const char* text, size_t length);
void WindowsWriteError(const char* text, size_t length);
uint16_t WindowsReadKeyCode();
bool WindowsKeyWaiting();
GuardResult WindowsCreateGuard(const char* name);
bool WindowsGetProgramPath(char* path, size_t size);
void WindowsPauseMs(uint32_t milliseconds);
uint64_t WindowsNowMs();
void WindowsHoldEndingSignals();
void WindowsReleaseEndingSignals();
ResourceResult WindowsReadResource(const char* programPath, const char* name, uint8_t* image,
                                   size_t size);
