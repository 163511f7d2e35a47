// Reading and writing lines on the serial port to the POS, without ever waiting:
// the loop's poll says when to read or to go on writing. The kernel's receive
// buffer does the work of the receive ring; PosPort::rx only holds the bytes of
// the last kernel read that the framer has not used yet.
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/framing.h"
#include "link/port.h"
#include "link/port_internal.h"

namespace velmorad::link {

namespace {

// A write that the line does not take for this long is given up, so that a stuck
// device cannot hold the bridge for ever.
constexpr int64_t WRITE_STALL_MS = PORT_WRITE_STALL_MS;

enum Fill { FILL_BYTES, FILL_NONE, FILL_LOST };

// Takes what the kernel holds into the read-ahead, which must be empty.
Fill fill_read_ahead(PosPort& port) {
  for (;;) {
    ssize_t n = read(port.os.fd, port.rx, PORT_RX_BUFFER);
    if (n > 0) {
      port.rx_start = 0;
      port.rx_end = static_cast<std::size_t>(n);
      return FILL_BYTES;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FILL_NONE;
    // 0 bytes from a terminal in this mode is a hang-up; EIO is an unplugged
    // adapter or a pseudo-terminal whose far end closed.
    mark_lost(port);
    return FILL_LOST;
  }
}


}  // namespace

// EINTR and EAGAIN are the only errors of a read, write or control call that
// leave the device usable.
void mark_lost(PosPort& port) {
  if (port.os.fd >= 0 && port.os.pseudo_terminal && port.os.kept_fd < 0) {
    // Kept, unlocked, so that the terminal's number goes to no other program's
    // pseudo-terminal while the lane waits for its own.
    flock(port.os.fd, LOCK_UN);
    port.os.kept_fd = port.os.fd;
  } else if (port.os.fd >= 0) {
    close(port.os.fd);  // a descriptor that only says "hung up" is of no use
  }
  port.os.fd = -1;
  port.lost = true;
  port.status = PORT_LOST;
  drop_received(port);
}

bool port_usable(const PosPort& port) { return !port.lost && port.os.fd >= 0; }

PortHandle port_wait_handle(const PosPort& port) {
  return port_usable(port) ? port.os.fd : PORT_NO_HANDLE;
}

PortHandle port_write_wait_handle(const PosPort& port) {
  return port_usable(port) && port_write_pending(port) ? port.os.fd : PORT_NO_HANDLE;
}

// One write of what is left of the pending line. Text and line end go to the
// driver together, so that CR LF never trails behind its line in a packet of its own.
int16_t write_some(PosPort& port, int64_t now_ms) {
  for (;;) {
    ssize_t n = write(port.os.fd, port.tx.data() + port.tx_done, port.tx.size() - port.tx_done);
    if (n > 0) {
      port.tx_done += static_cast<std::size_t>(n);
      port.write_due_ms = now_ms + WRITE_STALL_MS;
      if (port.tx_done < port.tx.size()) continue;
      drop_line(port);
      return PORT_SUCCESS;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A line the driver has taken part of is never given up: the POS would get
      // its first part glued to the start of the next line. Only a loss ends it.
      if (port.tx_done > 0 || now_ms < port.write_due_ms) return PORT_WRITE_PENDING;
      drop_line(port);
      return PORT_WRITE_TIMEOUT;
    }
    // EIO and EPIPE: the device went away under the write.
    mark_lost(port);
    return PORT_LOST;
  }
}

void port_receive(PosPort& port, short revents) {
  if (!port_usable(port)) return;
  if (revents & POLLNVAL) {
    mark_lost(port);
    return;
  }
  if (port.rx_start < port.rx_end) return;  // still bytes to frame; poll tells again
  // A hang-up is reported as readable too; only a read tells bytes from a loss.
  if (fill_read_ahead(port) == FILL_NONE && (revents & (POLLHUP | POLLERR))) mark_lost(port);
}

}  // namespace velmorad::link
