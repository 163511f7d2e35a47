// Shutdown signals, for the bridge and the stand-ins alike: the handlers only
// record the signal and wake what the loop waits on, so that one wait can take
// data and a shutdown signal at once. On Linux these are the POSIX signals and a
// pipe; on Windows the console's control events and an event object.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

// Installs handlers for SIGTERM, SIGINT, SIGHUP and SIGQUIT and ignores SIGPIPE
// and SIGXFSZ (a failed write must come back as an error, not end the bridge).
// SIGQUIT is caught rather than left to dump a core: the bridge holds card
// numbers, and the operator's terminal must be given back as on SIGTERM.
// On Windows: a handler of the console's control events, Ctrl-C and Ctrl-Break
// taken as SIGINT, the console window's closing, the user's logoff and the
// system's shutdown as SIGTERM.
// Returns false when the wake-up pipe (the event) cannot be made.
bool install_shutdown_signals();
// The descriptor that becomes readable when a shutdown signal has arrived; -1 on
// Windows, which has shutdown_signal_handle instead.
int shutdown_signal_fd();
// What the platform's wait waits on for a shutdown signal: that descriptor on
// Linux, on Windows the HANDLE of an event that stays signalled once one came;
// -1 before install_shutdown_signals.
intptr_t shutdown_signal_handle();
// True once a shutdown signal has arrived; drains the wake-up pipe.
bool shutdown_requested();
// The shutdown signal that arrived first (SIGTERM, SIGINT, SIGHUP, SIGQUIT), or 0.
int shutdown_signal_number();
// The handlers taken away again: the default actions, the signals let in again.
// Call it once the terminal (the console) is given back: on Windows a handler
// that holds the console's closing waits for it, since Windows ends the process
// as soon as that handler returns.
void remove_shutdown_signals();
// Waits `ms`, or less when a shutdown signal comes. False once one has come.
bool wait_for_shutdown_ms(int64_t ms);

}  // namespace velmorad::bridge
