// The whole life of the bridge process, and the start-up and shutdown steps that
// tests and fuzz targets share with it.
#pragma once

#include <cstdint>

#include "bridge/loop.h"

namespace velmorad::bridge {

struct Bridge;

// The exit statuses beyond 0 (Alt-Esc, SIGTERM, SIGINT) and 1 (start-up failed):
// for a signal, as a shell reports a process that it ended, 128 + its number. None
// is an order to stop, so a service manager restarts the lane.
constexpr int EXIT_HANG_UP = 129;      // the operator's terminal hung up, or SIGHUP
constexpr int EXIT_QUIT_SIGNAL = 131;  // SIGQUIT: the terminal restored, no core dumped
// The share process ended under the bridge (EX_SOFTWARE): no request would be
// answered again until a new start brings it back.
constexpr int EXIT_SHARE_LOST = 70;

// The exit status after the loop ended so.
int exit_status_for(LoopEnd end);

// Reads the command line and the settings, opens the port and the screen, runs the
// loop until Alt-Esc, a shutdown signal or a hang-up, and shuts down.
int run_bridge(int argc, char** argv);

// The titles in the frame, both records cleared and the whole screen drawn with
// the start-up message. The window must be open.
void draw_start_up_screen(Bridge& bridge);

// The share process that makes the directory's looks and writes (exchange/worker.h),
// for the transaction directory of the settings, with the request file's mode
// from the umask: 0, or the errno. Called before the port and the terminal are
// opened, which that process must not hold.
int start_share_process(Bridge& bridge);

// The exchange side of start-up, in its fixed order: the marker's seconds value
// remembered, the request deadline armed at `now_ms`, the exchange paths built from
// the settings, the directory watch opened. The share process is running.
void start_exchange(Bridge& bridge, int64_t now_ms);

// Releases whatever start-up got as far as: watch, port, terminal, signal handlers.
// Safe on every failure branch and safe to call twice.
void shut_down(Bridge& bridge);

}  // namespace velmorad::bridge
