// Shutdown signals, for the bridge and the stand-ins alike: the handlers only
// record the signal and make a pipe readable, so that a poll() can wait for data
// and a shutdown signal at once.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

// Installs handlers for SIGTERM, SIGHUP and SIGINT and ignores SIGPIPE and
// SIGXFSZ (a failed write must come back as an error, not end the bridge).
// Returns false when the wake-up pipe cannot be made.
bool install_shutdown_signals();
// The descriptor that becomes readable when a shutdown signal has arrived.
int shutdown_signal_fd();
// True once a shutdown signal has arrived; drains the wake-up pipe.
bool shutdown_requested();
// The handlers taken away again: the default actions.
void remove_shutdown_signals();
// Waits `ms`, or less when a shutdown signal comes. False once one has come.
bool wait_for_shutdown_ms(int64_t ms);

}  // namespace velmorad::bridge
