// Shutdown signals, for the bridge and the stand-ins alike: the handlers only
// record the signal and make a pipe readable, so that a poll() can wait for data
// and a shutdown signal at once.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

// Installs handlers for SIGTERM, SIGINT, SIGHUP and SIGQUIT and ignores SIGPIPE
// and SIGXFSZ (a failed write must come back as an error, not end the bridge).
// SIGQUIT is caught rather than left to dump a core: the bridge holds card
// numbers, and the operator's terminal must be given back as on SIGTERM.
// Returns false when the wake-up pipe cannot be made.
bool install_shutdown_signals();
// The descriptor that becomes readable when a shutdown signal has arrived.
int shutdown_signal_fd();
// True once a shutdown signal has arrived; drains the wake-up pipe.
bool shutdown_requested();
// The shutdown signal that arrived first (SIGTERM, SIGINT, SIGHUP, SIGQUIT), or 0.
int shutdown_signal_number();
// The handlers taken away again: the default actions.
void remove_shutdown_signals();
// Waits `ms`, or less when a shutdown signal comes. False once one has come.
bool wait_for_shutdown_ms(int64_t ms);

}  // namespace velmorad::bridge
