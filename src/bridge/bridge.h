// The bridge's run-wide state in one aggregate that every operation takes by
// reference, so a test can build a fresh bridge.
#pragma once

#include <cstdint>

#include "base/keys.h"
#include "base/records.h"
#include "base/settings.h"
#include "bridge/event_queue.h"
#include "bridge/port_recovery.h"
#include "bridge/service.h"
#include "bridge/transaction.h"
#include "console/cells.h"
#include "console/renderer.h"
#include "console/status_screen.h"
#include "exchange/exchange.h"
#include "exchange/lane_lock.h"
#include "exchange/paths.h"
#include "link/port.h"

namespace velmorad::bridge {

struct Bridge {
  bool headless = false;  // no screen and no keyboard: the journal is the only output
  base::LinkSettings settings;
  link::PosPort port;
  PortRecovery port_recovery;
  console::Screen screen;
  console::Marker marker;
  console::Renderer renderer;
  base::KeyDecoder keys;
  base::TransactionRecord current_record{};
  base::TransactionRecord last_record{};
  Transaction transaction;
  EventQueue events;  // what the executor's actions brought, for the step function
  exchange::ExchangePaths paths;
  exchange::Exchange exchange;  // the transaction directory: its view or its share process
  exchange::LaneLock lane_lock;
  Service service;
};

}  // namespace velmorad::bridge
