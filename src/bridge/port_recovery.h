// A serial port that went away (a USB adapter unplugged, the far end of a
// pseudo-terminal closed) is opened again once a second until it is back.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

struct Bridge;

constexpr int64_t PORT_RETRY_INTERVAL_MS = 1000;

struct PortRecovery {
  bool reported = false;       // the loss is on the status line and the descriptor closed
  int64_t next_retry_ms = 0;   // ms_clock time of the next attempt to open the port again
  bool just_restored = false;  // the port came back in this pass
  int reopen_errno = 0;        // why the last attempt failed, journaled when it changes
};

enum PortWatch {
  PORT_WATCH_USABLE,    // the port works, as it did before this pass
  PORT_WATCH_LOST,      // the port is lost; answers and time-outs wait
  PORT_WATCH_RESTORED,  // the port came back in this pass
};

// Notices a lost port, and tries to open it again when the next attempt is due.
PortWatch watch_serial_port(Bridge& bridge, int64_t now_ms);
// The ms_clock time of the next attempt while the port is lost.
int64_t port_retry_due(const Bridge& bridge);
// True from the pass in which the port came back until the next pass begins.
bool port_just_restored(const Bridge& bridge);

}  // namespace velmorad::bridge
