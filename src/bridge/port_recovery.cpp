/*
 * Each watch_serial_port call moves a small state machine kept in bridge.port_recovery: usable,
 * lost with a timed retry, or restored. Its `reported` flag tells the first call of a loss, which
 * closes the port and informs the journal and the event queue, from later ones, which only retry.
 * The two getters read the same state, so they answer for the latest watch call.
 */
#include "bridge/port_recovery.h"

#include "bridge/bridge.h"
#include "bridge/executor.h"
#include "bridge/journal.h"

namespace velmorad::bridge {

PortWatch watch_serial_port(Bridge& bridge, int64_t now_ms) {
  PortRecovery& recovery = bridge.port_recovery;
  recovery.just_restored = false;
  if (!bridge.port.lost) return PORT_WATCH_USABLE;
  if (!recovery.reported) {
    link::port_close(bridge.port);
    recovery.reported = true;
    // Cleared so that the first failed attempt of this loss is journaled even when an earlier loss
    // ended on the same reason.
    recovery.reopen_errno = 0;
    JournalFields fields;
    fields.event = JOURNAL_EVENT_PORT_LOST;
    journal_with(JOURNAL_WARNING, fields,
            "the serial device %s is lost (hang-up or I/O error); trying it again once a second",
            bridge.port.device.c_str());
    if (link::port_bare_pseudo_terminal(bridge.port)) {
      journal(JOURNAL_WARNING,
              "%s is a pseudo-terminal: once its other end has closed it never comes back, and a "
              "new one under that name would be another program's terminal, which the lane "
              "leaves alone. Give the POS's pseudo-terminal a name of its own, a symbolic link "
              "such as socat's link=, and set SerialDevice= to that link",
              bridge.port.device.c_str());
    }
    recovery.next_retry_ms = now_ms + PORT_RETRY_INTERVAL_MS;
    queue_event(bridge, event_of(EVENT_PORT_LOST, now_ms));
    return PORT_WATCH_LOST;
  }
  if (now_ms < recovery.next_retry_ms) return PORT_WATCH_LOST;
  // Set before the attempt, so that a failure waits a full interval too: an attempt at 6000 puts
  // the next at 7000.
  recovery.next_retry_ms = now_ms + PORT_RETRY_INTERVAL_MS;
  if (!link::port_reopen(bridge.port)) {
    const int error_number = bridge.port.open_errno;
    // Only a changed reason is journaled: ENOENT, ENOENT, EACCES over three attempts give two
    // lines.
    if (error_number != 0 && error_number != recovery.reopen_errno) {
      journal(JOURNAL_WARNING, "the serial device %s cannot be opened again: %s",
              bridge.port.device.c_str(), link::port_open_error_text(bridge.port).c_str());
    }
    recovery.reopen_errno = error_number;
    return PORT_WATCH_LOST;
  }
  JournalFields fields;
  fields.event = JOURNAL_EVENT_PORT_BACK;
  journal_with(JOURNAL_NOTICE, fields, "the serial device %s is back", bridge.port.device.c_str());
  // Makes a later loss count as new, and port_retry_due give 0 again.
  recovery.reported = false;
  recovery.just_restored = true;
  queue_event(bridge, event_of(EVENT_PORT_BACK, now_ms));
  return PORT_WATCH_RESTORED;
}

int64_t port_retry_due(const Bridge& bridge) {
  return bridge.port_recovery.reported ? bridge.port_recovery.next_retry_ms : 0;
}

bool port_just_restored(const Bridge& bridge) { return bridge.port_recovery.just_restored; }

}  // namespace velmorad::bridge
