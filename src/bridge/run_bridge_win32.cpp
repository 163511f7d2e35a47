#include "bridge/run_bridge_platform.h"

namespace velmorad::bridge {

// The console has no stop key: Ctrl-Z is a key like any other.
void ignore_terminal_stop() {}

// No share process runs on Windows yet (exchange/worker_win32.cpp), so none can
// end under the bridge.
std::string share_end_text(const exchange::ExchangeWorker&) { return "how is not known"; }

}  // namespace velmorad::bridge
