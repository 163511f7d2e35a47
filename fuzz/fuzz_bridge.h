// Shared by the fuzz targets that drive a whole bridge: its port on the POS
// pseudo-terminal, and a bridge as it stands at start-up. Kept apart from
// fuzz_support.h so that the targets of one module see no other module's headers.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "console/cells.h"
#include "console/status_screen.h"
#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/run_bridge.h"
#include "exchange/directory_view.h"
#include "exchange/worker.h"
#include "exchange/paths.h"
#include "fuzz_support.h"
#include "link/port.h"

namespace velmorad::fuzz {

// The port on the POS pseudo-terminal, opened once per process the way the bridge opens it.
inline link::PosPort& pos_port() {
  static link::PosPort port;
  static bool opened = false;
  if (opened) return port;
  PosTerminal& terminal = pos_terminal();
  port = link::port_open(0, terminal.device);
  FUZZ_CHECK(port.status == 0, "port_open(%s) failed with %d", terminal.device.c_str(),
             port.status);
  link::port_set_dtr(port, 0);
  link::port_set_rts(port, 1);
  opened = true;
  return port;
}

// Ends a fuzzed bridge: its directory watch goes; the shared port stays open.
struct BridgeEnd {
  void operator()(bridge::Bridge* bridge) const {
    exchange::exchange_close(bridge->exchange);
    delete bridge;
  }
};
using FuzzBridge = std::unique_ptr<bridge::Bridge, BridgeEnd>;

// A fresh bridge on that port, with the temporary transaction directory, started
// the way the bridge starts: the start-up screen drawn, the exchange side set up.
// The records are drawn by draw_records.
inline FuzzBridge start_up_bridge() {
  FuzzBridge bridge(new bridge::Bridge());
  bridge->port = pos_port();
  std::strcpy(bridge->settings.transaction_directory, temp_directory_prefix().c_str());
  console::open_status_window(bridge->screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                              console::ROLE_TEXT, console::ROLE_TEXT, console::FRAME_CHARACTERS);
  bridge::draw_start_up_screen(*bridge);
  bridge::start_exchange(*bridge, base::ms_clock());
  return bridge;
}

// The current record in the left column, the last one in the right.
inline void draw_records(bridge::Bridge& bridge) {
  console::draw_record(bridge.screen, bridge.current_record, console::CURRENT_COLUMN,
                       console::ROLE_TEXT);
  console::draw_record(bridge.screen, bridge.last_record, console::LAST_COLUMN, console::ROLE_TEXT);
}

}  // namespace velmorad::fuzz
