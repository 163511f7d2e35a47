// Shutdown signals: the handlers only record the signal and wake the loop.
#pragma once

namespace velmorad::bridge {

// Installs handlers for SIGTERM, SIGHUP and SIGINT and ignores SIGPIPE and
// SIGXFSZ (a failed write must come back as an error, not end the bridge).
// Returns false when the wake-up pipe cannot be made.
bool install_shutdown_signals();
// The descriptor that becomes readable when a shutdown signal has arrived.
int shutdown_signal_fd();
// True once a shutdown signal has arrived; drains the wake-up pipe.
bool shutdown_requested();
void remove_shutdown_signals();

}  // namespace velmorad::bridge
