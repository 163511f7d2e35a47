// Shared by the fuzz targets that drive a whole bridge: its port on the POS
// pseudo-terminal, and a bridge as it stands at start-up. Kept apart from
// fuzz_support.h so that the targets of one module see no other module's headers.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "console/cells.h"
#include "console/status_screen.h"
#include "bridge/bridge.h"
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
  port = link::port_open(0, terminal.device, 9600, 'N', 8, 1);
  FUZZ_CHECK(port.status == 0, "port_open(%s) failed with %d", terminal.device.c_str(),
             port.status);
  link::port_set_dtr(port, 0);
  link::port_set_rts(port, 1);
  opened = true;
  return port;
}

// A fresh bridge on that port, with the temporary transaction directory, its screen
// text drawn and the start-up message shown. The records are drawn by draw_records.
inline std::unique_ptr<bridge::Bridge> start_up_bridge() {
  std::unique_ptr<bridge::Bridge> bridge(new bridge::Bridge());
  bridge->port = pos_port();
  std::strcpy(bridge->settings.transaction_directory, temp_directory_prefix().c_str());
  exchange::build_exchange_paths(bridge->paths, bridge->settings.transaction_directory);
  console::open_status_window(bridge->screen, console::WINDOW_ROWS, console::WINDOW_COLUMNS,
                              console::ROLE_TEXT, console::ROLE_TEXT, console::FRAME_CHARACTERS);
  console::draw_screen_text(bridge->screen, bridge->settings);
  console::show_status(bridge->screen, console::STARTUP_MESSAGE, console::ROLE_STATUS);
  return bridge;
}

// The current record in the left column, the last one in the right.
inline void draw_records(bridge::Bridge& bridge) {
  console::draw_record(bridge.screen, bridge.current_record, 1, console::ROLE_TEXT);
  console::draw_record(bridge.screen, bridge.last_record, 40, console::ROLE_TEXT);
}

}  // namespace velmorad::fuzz
