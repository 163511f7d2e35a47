// What start-up and shutdown do differently by platform: run_bridge_posix.cpp on
// Linux, run_bridge_win32.cpp on Windows.
#pragma once

#include <string>

#include "exchange/worker.h"

namespace velmorad::bridge {

// The terminal's stop key (Ctrl-Z) left without effect, from the open port on.
void ignore_terminal_stop();

// How the share process ended, for the journal.
std::string share_end_text(const exchange::ExchangeWorker& worker);

}  // namespace velmorad::bridge
