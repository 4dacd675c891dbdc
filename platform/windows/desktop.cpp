// What a Windows desktop does to a console program, met for the time of a run. A click in the
// console window would pause every write of the program (QuickEdit): it is off while the program
// runs. While the recorder is written the window's close button is greyed and its title says so,
// and a logoff or a shutdown is refused with a reason that the system shows. A console program that
// loads user32 gets no logoff or shutdown event of the console: a hidden top-level window on a
// thread of its own receives the session's end instead. Everything is put back at every end.
#include <windows.h>

#include "platform/windows/windows_host.h"

namespace {

constexpr wchar_t kShutdownReason[] = L"Updating the recorder. Do not turn off.";
constexpr wchar_t kWritingTitle[] = L"Updating the recorder - do not close this window";
constexpr wchar_t kWindowClass[] = L"VkupdateSessionEnd";
// The last of the applications' range: the system asks the program after the programs that could
// start a logoff themselves.
constexpr DWORD kShutdownLevel = 0x100;
// Posted to the hidden window when the write hold is given back.
constexpr UINT kHoldGivenBack = WM_APP + 1;

bool gStarted = false;
volatile LONG gFinished = 0;

HANDLE gConsoleIn = INVALID_HANDLE_VALUE;
DWORD gUserInputMode = 0;
bool gInputModeTaken = false;

// What the write hold changed: the close button, and the console's title to put back.
bool gHoldShown = false;
wchar_t gUserTitle[1024] = L"";
bool gTitleTaken = false;

volatile HWND gWindow = nullptr;
HANDLE gWindowTried = nullptr;  // set once the window thread has made its window, or could not
bool gReasonShown = false;      // the window thread's own
// The start waits for the window to be made: a process that ended while its window thread is in
// the middle of that could hang (Wine while it starts its desktop). About 50 ms under Wine.
constexpr DWORD kWindowMadeWithinMs = 5000;

void SystemCloseButton(bool enabled) {
  const HWND console = GetConsoleWindow();
  if (console == nullptr) return;  // no window of its own: a pseudo-console or none
  const HMENU menu = GetSystemMenu(console, FALSE);
  if (menu != nullptr) {
    const UINT state = enabled ? MF_ENABLED : MF_GRAYED;
    EnableMenuItem(menu, SC_CLOSE, static_cast<UINT>(MF_BYCOMMAND) | state);
  }
}

WindowsCloseButton gCloseButton = SystemCloseButton;

int SystemShowReason(void* window, const wchar_t* reason) {
  return ShutdownBlockReasonCreate(static_cast<HWND>(window), reason);
}
int SystemWithdrawReason(void* window) {
  return ShutdownBlockReasonDestroy(static_cast<HWND>(window));
}
const WindowsShutdownReasonCalls kSystemReason = {SystemShowReason, SystemWithdrawReason};
const WindowsShutdownReasonCalls* gReason = &kSystemReason;

LRESULT CALLBACK OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Outside a write the session may end: the program ends with it, as at a closed console.
      if (!WindowsWriteIsHeld()) return TRUE;
      gReasonShown = gReason->show(window, kShutdownReason) != FALSE;
      return FALSE;
    case WM_ENDSESSION:
      // TRUE: the session ends all the same (the user chose to, or the system would not wait).
      if (wParam != FALSE) {
        WindowsSessionEnding((lParam & ENDSESSION_LOGOFF) != 0 ? CTRL_LOGOFF_EVENT
                                                               : CTRL_SHUTDOWN_EVENT);
      }
      return 0;
    case kHoldGivenBack:
      if (gReasonShown) gReason->withdraw(window);
      gReasonShown = false;
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// The hidden window's thread: it lives as long as the process. Where no window can be made (no
// desktop, as under Wine without a display) the session's end is not asked of the program.
DWORD WINAPI SessionWindowThread(void*) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = OnMessage;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  // Top-level and never shown: the system asks every top-level window, hidden or not.
  const HWND window = RegisterClassW(&windowClass) == 0
                          ? nullptr
                          : CreateWindowExW(0, kWindowClass, L"vkupdate", WS_OVERLAPPED, 0, 0, 0, 0,
                                            nullptr, nullptr, windowClass.hInstance, nullptr);
  gWindow = window;
  SetEvent(gWindowTried);
  if (window == nullptr) return 0;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

}  // namespace

void SetWindowsCloseButton(WindowsCloseButton closeButton) {
  gCloseButton = closeButton != nullptr ? closeButton : SystemCloseButton;
}

void SetWindowsShutdownReasonCalls(const WindowsShutdownReasonCalls* calls) {
  gReason = calls != nullptr ? calls : &kSystemReason;
}

void StartWindowsDesktop() {
  if (gStarted) return;
  gStarted = true;
  gConsoleIn = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (gConsoleIn != INVALID_HANDLE_VALUE && GetConsoleMode(gConsoleIn, &mode)) {
    gUserInputMode = mode;
    const DWORD withoutQuickEdit =
        (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
    gInputModeTaken = SetConsoleMode(gConsoleIn, withoutQuickEdit) != FALSE;
  }
  SetProcessShutdownParameters(kShutdownLevel, 0);
  gWindowTried = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE thread = gWindowTried != nullptr
                            ? CreateThread(nullptr, 0, SessionWindowThread, nullptr, 0, nullptr)
                            : nullptr;
  if (thread != nullptr) {
    WaitForSingleObject(gWindowTried, kWindowMadeWithinMs);
    CloseHandle(thread);
  }
}

void FinishWindowsDesktop() {
  if (InterlockedExchange(&gFinished, 1) != 0) return;
  WindowsDesktopHoldGivenBack();
  if (gInputModeTaken) SetConsoleMode(gConsoleIn, gUserInputMode);
}

void WindowsDesktopHoldTaken() {
  if (gHoldShown) return;
  gHoldShown = true;
  gCloseButton(false);
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetConsoleTitleW(gUserTitle, sizeof(gUserTitle) / sizeof(gUserTitle[0]));
  // An empty title is a title too; no console has none.
  if (length > 0 || GetLastError() == ERROR_SUCCESS) {
    gTitleTaken = SetConsoleTitleW(kWritingTitle) != FALSE;
  }
}

void WindowsDesktopHoldGivenBack() {
  if (!gHoldShown) return;
  gHoldShown = false;
  if (gTitleTaken) SetConsoleTitleW(gUserTitle);
  gTitleTaken = false;
  gCloseButton(true);
  // The reason shown against a logoff goes with the hold; only the window's thread may take it.
  if (gWindow != nullptr) PostMessageW(gWindow, kHoldGivenBack, 0, 0);
}
