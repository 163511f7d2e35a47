// Shutdown signals, for the bridge and the stand-ins alike: the handlers only
// record the signal and make a pipe readable, so that a poll() can wait for data
// and a shutdown signal at once.
#pragma once

#include <signal.h>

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
// For a loop that waits in ppoll: blocks the shutdown signals and fills
// `wait_mask` with the mask to wait under, which lets them in. One that comes
// while the loop is busy is then held until its next wait, which it ends at once;
// the wait needs no descriptor for them. False when they cannot be blocked (the
// loop then waits on shutdown_signal_fd as well).
bool block_shutdown_signals(sigset_t& wait_mask);
// The handlers taken away again: the default actions, the signals let in again.
void remove_shutdown_signals();
// Waits `ms`, or less when a shutdown signal comes. False once one has come.
bool wait_for_shutdown_ms(int64_t ms);

}  // namespace velmorad::bridge
