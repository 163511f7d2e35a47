// The bridge's run-wide state in one aggregate that every operation takes by
// reference, so a test can build a fresh bridge.
#pragma once

#include <cstdint>

#include "console/cells.h"
#include "console/renderer.h"
#include "console/status_screen.h"
#include "core/keys.h"
#include "core/port_recovery.h"
#include "core/records.h"
#include "core/settings.h"
#include "exchange/paths.h"
#include "exchange/state.h"
#include "link/port.h"
#include "link/protocol.h"

namespace velmorad::core {

constexpr std::size_t LINE_BUFFER_SIZE = 256;

struct Bridge {
  LinkSettings settings;
  link::ComTable com_table;
  link::PosPort port;
  PortRecovery port_recovery;
  console::Screen screen;
  console::Marker marker;
  console::Renderer renderer;
  KeyDecoder keys;
  TransactionRecord current_record{};
  TransactionRecord last_record{};
  link::LinkState link_state = link::LINK_IDLE;
  link::FieldTable fields{};
  exchange::ExchangePaths paths;
  exchange::ExchangeState exchange;
  int64_t request_deadline = 0;  // ms_clock value; armed at start-up and on acceptance
  char line_buffer[LINE_BUFFER_SIZE] = {};
};

}  // namespace velmorad::core
