#include "bridge/port_recovery.h"

#include "bridge/bridge.h"

namespace velmorad::bridge {

PortWatch watch_serial_port(Bridge& bridge, int64_t now_ms) {
  PortRecovery& recovery = bridge.port_recovery;
  recovery.just_restored = false;
  if (!bridge.port.lost) return PORT_WATCH_USABLE;
  if (!recovery.reported) {
    console::show_status(bridge.screen, PORT_LOST_MESSAGE, console::ROLE_STATUS);
    link::port_close(bridge.port);
    recovery.reported = true;
    recovery.next_retry_ms = now_ms + PORT_RETRY_INTERVAL_MS;
    // A POS that lost its line starts again with "RDY"; after an "ICOK" that line
    // would be taken for the request itself and handed to the authorizer. A pending
    // request stays pending: its answer or time-out still goes out once the port is back.
    if (bridge.link_state == link::LINK_READY) bridge.link_state = link::LINK_IDLE;
    return PORT_WATCH_LOST;
  }
  if (now_ms < recovery.next_retry_ms) return PORT_WATCH_LOST;
  recovery.next_retry_ms = now_ms + PORT_RETRY_INTERVAL_MS;
  if (!link::port_reopen(bridge.port)) return PORT_WATCH_LOST;
  recovery.reported = false;
  recovery.just_restored = true;
  console::show_status(bridge.screen, PORT_RESTORED_MESSAGE, console::ROLE_STATUS);
  return PORT_WATCH_RESTORED;
}

int64_t port_retry_due(const Bridge& bridge) {
  return bridge.port_recovery.reported ? bridge.port_recovery.next_retry_ms : 0;
}

bool port_just_restored(const Bridge& bridge) { return bridge.port_recovery.just_restored; }

}  // namespace velmorad::bridge
