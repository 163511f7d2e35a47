// The bridge's run-wide state in one aggregate that every operation takes by
// reference, so a test can build a fresh bridge.
#pragma once

#include <cstdint>

#include "console/cells.h"
#include "console/renderer.h"
#include "console/status_screen.h"
#include "base/keys.h"
#include "bridge/port_recovery.h"
#include "base/records.h"
#include "base/settings.h"
#include "exchange/paths.h"
#include "exchange/state.h"
#include "link/port.h"
#include "link/protocol.h"

namespace velmorad::bridge {

constexpr std::size_t LINE_BUFFER_SIZE = 256;

struct Bridge {
  base::LinkSettings settings;
  link::ComTable com_table;
  link::PosPort port;
  PortRecovery port_recovery;
  console::Screen screen;
  console::Marker marker;
  console::Renderer renderer;
  base::KeyDecoder keys;
  base::TransactionRecord current_record{};
  base::TransactionRecord last_record{};
  link::LinkState link_state = link::LINK_IDLE;
  link::FieldTable fields{};
  exchange::ExchangePaths paths;
  exchange::ExchangeState exchange;
  int64_t request_deadline = 0;  // ms_clock value; armed at start-up and on acceptance
  char line_buffer[LINE_BUFFER_SIZE] = {};
};

}  // namespace velmorad::bridge
