// The sleep of a wait between two presence tests on Windows: the program wakes when a key comes
// in, a request to end it is kept, or the system reports a USB device arriving or leaving, instead
// of testing every millisecond. The report comes from CM_Register_Notification where the system
// has it (loaded at run time: older systems and Wine lack it); elsewhere the wait wakes by itself
// more often.
// cfgmgr32.h needs the types of windows.h first.
#include <windows.h>

#include <cfgmgr32.h>

#include "platform/windows/windows_host.h"

namespace {

// GUID_DEVINTERFACE_USB_DEVICE: every USB device that the system enumerates has one.
constexpr GUID kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER filter, PVOID context,
                                                PCM_NOTIFY_CALLBACK callback,
                                                PHCMNOTIFICATION notification);

bool gWatching = false;    // the waits sleep; without the watch they pause 1 ms
HANDLE gChange = nullptr;  // set by the system's report of a USB device arriving or leaving
bool gReported = false;    // the system reports arrivals
HCMNOTIFICATION gNotification = nullptr;
volatile LONG gChangeCount = 0;  // the system's reports so far

// Runs on a thread of the system's: it only sets the event that the wait sleeps on.
DWORD CALLBACK OnDeviceChange(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action,
                              PCM_NOTIFY_EVENT_DATA, DWORD) {
  if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
      action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
    // Counted before the wait wakes: a search that follows sees the change.
    InterlockedIncrement(&gChangeCount);
    SetEvent(gChange);
  }
  return ERROR_SUCCESS;
}

RegisterNotification FindRegisterNotification() {
  const HMODULE library = LoadLibraryExA("cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return nullptr;
  // The library stays loaded for the process: the system calls back into it.
  return reinterpret_cast<RegisterNotification>(
      reinterpret_cast<void*>(GetProcAddress(library, "CM_Register_Notification")));
}

}  // namespace

void StartWindowsDeviceWatch() {
  gWatching = true;
  gChange = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const RegisterNotification registerNotification = FindRegisterNotification();
  if (gChange == nullptr || registerNotification == nullptr) return;
  CM_NOTIFY_FILTER filter = {};
  filter.cbSize = sizeof(filter);
  filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  filter.u.DeviceInterface.ClassGuid = kUsbDeviceInterface;
  gReported = registerNotification(&filter, nullptr, OnDeviceChange, &gNotification) == CR_SUCCESS;
}

bool WindowsReportsDeviceChanges() {
  return gReported;
}

uint32_t WindowsDeviceChangeCount() {
  return static_cast<uint32_t>(InterlockedCompareExchange(&gChangeCount, 0, 0));
}

void WindowsWaitForChange(bool keys) {
  if (!gWatching) {
    WindowsPauseMs(1);
    return;
  }
  // A key that waits ends the wait at once: the console's input is signalled while it holds
  // anything, and the key test of the next pass takes out of the way what the key read would skip.
  HANDLE waited[3];
  DWORD count = 0;
  void* const console = keys ? WindowsKeySource() : nullptr;
  if (console != nullptr) waited[count++] = console;
  void* const ending = WindowsEndingRequestEvent();
  if (ending != nullptr) waited[count++] = ending;
  if (gChange != nullptr) waited[count++] = gChange;
  const DWORD longest = gReported ? kWindowsReportedWakeMs : kWindowsFallbackWakeMs;
  if (count == 0) {
    Sleep(longest);
  } else if (WaitForMultipleObjects(count, waited, FALSE, longest) != WAIT_OBJECT_0 &&
             console != nullptr) {
    // Nothing came in on the console: the next key test need not ask it (each question to the
    // console costs the system as much as the presence test's opens).
    WindowsNoteConsoleQuiet();
  }
  WindowsActOnEndingRequest();
}
