#include "bridge/run_bridge_platform.h"

namespace velmorad::bridge {

// The console has no stop key: Ctrl-Z is a key like any other.
void ignore_terminal_stop() {}

// On Windows the share's jobs run on a thread of the bridge's own
// (exchange/worker_win32.cpp), which never ends under it.
std::string share_end_text(const exchange::ExchangeWorker&) { return "how is not known"; }

}  // namespace velmorad::bridge
