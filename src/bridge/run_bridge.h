// The whole life of the bridge process, and the start-up and shutdown steps that
// tests and fuzz targets share with it.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

struct Bridge;

// Reads the settings, opens the port and the screen, runs the loop until Alt-Esc
// or a shutdown signal, and shuts down. 0 after a normal end, 1 when start-up failed.
int run_bridge(int argc, char** argv);

// The titles in the frame, both records cleared and the whole screen drawn with
// the start-up message. The window must be open.
void draw_start_up_screen(Bridge& bridge);

// The exchange side of start-up, in its fixed order: the marker's seconds value
// remembered, the request deadline armed at `now_ms`, the exchange paths built from
// the settings, the directory watch opened.
void start_exchange(Bridge& bridge, int64_t now_ms);

// Releases whatever start-up got as far as: watch, port, terminal, signal handlers.
// Safe on every failure branch and safe to call twice.
void shut_down(Bridge& bridge);

}  // namespace velmorad::bridge
