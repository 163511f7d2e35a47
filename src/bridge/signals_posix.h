// What the POSIX loop adds to the shutdown signals (bridge/signals.h): waiting
// for them in ppoll's mask rather than on a descriptor. POSIX code only.
#pragma once

#include <signal.h>

namespace velmorad::bridge {

// For a loop that waits in ppoll: blocks the shutdown signals and fills
// `wait_mask` with the mask to wait under, which lets them in. One that comes
// while the loop is busy is then held until its next wait, which it ends at once;
// the wait needs no descriptor for them. False when they cannot be blocked (the
// loop then waits on shutdown_signal_fd as well).
bool block_shutdown_signals(sigset_t& wait_mask);

}  // namespace velmorad::bridge
