// The shutdown signals on Windows: the console's control events. Windows runs the
// handler on a thread of its own, so it only records the event and signals an
// event object the loop waits on, as the POSIX handler writes to its pipe.
//
// Ctrl-C reaches this handler only while the console's input is processed: before
// the screen is open, headless, or when another program sends it
// (GenerateConsoleCtrlEvent). With the screen open the keyboard is read raw, and
// Ctrl-C is a key like any other: a key without a command, which beeps. Ctrl-Break
// always comes as an event, and is the operator's way to stop the bridge on a
// desktop where Windows keeps Alt-Esc for itself.
#include "bridge/signals.h"

#include <windows.h>

#include <csignal>

namespace velmorad::bridge {

namespace {

// How long the handler of the console's closing (or a logoff, or the system's
// shutdown) holds the process for the loop to give the console back: Windows
// ends the process when that handler returns, and after 5 s at the latest.
constexpr DWORD CONSOLE_GIVEN_BACK_WAIT_MS = 4000;

// What the handler's thread and the loop share; the first event's signal number
// is written once, by whichever control event came first.
volatile LONG signal_seen = 0;
HANDLE shutdown_event = nullptr;       // manual-reset: stays signalled once set
HANDLE console_given_back = nullptr;   // manual-reset: set by remove_shutdown_signals
volatile LONG handler_installed = 0;

BOOL WINAPI on_console_control(DWORD control) {
  LONG signal_number = 0;
  bool hold_until_given_back = false;
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal_number = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal_number = SIGTERM;
      hold_until_given_back = true;
      break;
    default:
      return FALSE;  // not ours: the next handler (or Windows' own) decides
  }
  InterlockedCompareExchange(&signal_seen, signal_number, 0);
  SetEvent(shutdown_event);
  if (hold_until_given_back) WaitForSingleObject(console_given_back, CONSOLE_GIVEN_BACK_WAIT_MS);
  return TRUE;
}

}  // namespace

bool install_shutdown_signals() {
  if (shutdown_event == nullptr) shutdown_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (console_given_back == nullptr) console_given_back = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (shutdown_event == nullptr || console_given_back == nullptr) return false;
  ResetEvent(console_given_back);
  if (InterlockedExchange(&handler_installed, 1) == 0 && !SetConsoleCtrlHandler(on_console_control, TRUE)) {
    InterlockedExchange(&handler_installed, 0);
    return false;
  }
  return true;
}

int shutdown_signal_fd() { return -1; }

intptr_t shutdown_signal_handle() {
  return shutdown_event == nullptr ? -1 : reinterpret_cast<intptr_t>(shutdown_event);
}

bool shutdown_requested() { return signal_seen != 0; }

int shutdown_signal_number() { return static_cast<int>(signal_seen); }

void remove_shutdown_signals() {
  // First let a held closing go on: the console is back by now. Only then is the
  // handler taken off, which may wait while a handler runs.
  if (console_given_back != nullptr) SetEvent(console_given_back);
  if (InterlockedExchange(&handler_installed, 0) == 1) SetConsoleCtrlHandler(on_console_control, FALSE);
}

bool wait_for_shutdown_ms(int64_t ms) {
  if (signal_seen != 0) return false;
  if (shutdown_event == nullptr) {
    Sleep(static_cast<DWORD>(ms > 0 ? ms : 0));
    return signal_seen == 0;
  }
  // In steps well below INFINITE (0xFFFFFFFF), so that no wait is taken for one without end.
  int64_t left = ms;
  while (left > 0 && signal_seen == 0) {
    const DWORD step = static_cast<DWORD>(left > 60000 ? 60000 : left);
    if (WaitForSingleObject(shutdown_event, step) == WAIT_OBJECT_0) break;
    left -= step;
  }
  return signal_seen == 0;
}

}  // namespace velmorad::bridge
