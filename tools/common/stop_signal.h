// Stopping on SIGTERM, SIGINT and SIGHUP: a flag, and a pipe that becomes
// readable, so that a poll() can wait for data and a stop signal at once.
#pragma once

#include <cstdint>

namespace velmorad::tools {

// Installs the handlers and ignores SIGPIPE. False, with errno set, when the
// wake pipe cannot be made.
bool install_stop_signals();

bool stop_requested();

// Readable once a stop signal has come; -1 before install_stop_signals().
int stop_wake_fd();

// Waits `ms`, or less when a stop signal comes. False on a stop.
bool pause_ms(int64_t ms);

}  // namespace velmorad::tools
