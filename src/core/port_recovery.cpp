/*
 * Reports a lost serial port once and closes it, then tries to reopen it at intervals until that
 * succeeds.
 */
#include "core/port_recovery.h"

#include "core/bridge.h"

namespace velmorad::core {

void watch_serial_port(Bridge& bridge, int64_t now_ms) {
  PortRecovery& recovery = bridge.port_recovery;
  if (!bridge.port.lost) return;
  if (!recovery.reported) {
    console::show_status(bridge.screen, PORT_LOST_MESSAGE, console::ROLE_STATUS);
    link::port_close(bridge.port);
    bridge.port.lost = true;  // closing does not bring it back
    recovery.reported = true;
    recovery.next_retry_ms = now_ms + PORT_RETRY_INTERVAL_MS;
    return;
  }
  if (now_ms < recovery.next_retry_ms) return;
  // Set before the attempt, so a failed reopen also waits a full interval.
  recovery.next_retry_ms = now_ms + PORT_RETRY_INTERVAL_MS;
  if (link::port_reopen(bridge.port)) {
    recovery.reported = false;
    console::show_status(bridge.screen, PORT_RESTORED_MESSAGE, console::ROLE_STATUS);
  }
}

int64_t port_retry_due(const Bridge& bridge) {
  // After a successful reopen next_retry_ms keeps its old time, so `reported` decides; 0 means no
  // retry is pending.
  return bridge.port_recovery.reported ? bridge.port_recovery.next_retry_ms : 0;
}

}  // namespace velmorad::core
