// The whole life of the bridge process: start-up, the loop, shutdown.
#pragma once

namespace velmorad::bridge {

// Returns the process exit status: 0 after Alt-Esc or a shutdown signal, 1 after a
// failed start. Command-line arguments are ignored.
int run_bridge(int argc, char** argv);

}  // namespace velmorad::bridge
