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
    ssize_t n = read(port.fd, port.rx, PORT_RX_BUFFER);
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
  if (port.fd >= 0 && port.pseudo_terminal && port.kept_fd < 0) {
    // Kept, unlocked, so that the terminal's number goes to no other program's
    // pseudo-terminal while the lane waits for its own.
    flock(port.fd, LOCK_UN);
    port.kept_fd = port.fd;
  } else if (port.fd >= 0) {
    close(port.fd);  // a descriptor that only says "hung up" is of no use
  }
  port.fd = -1;
  port.lost = true;
  port.status = PORT_LOST;
  port.rx_start = port.rx_end = 0;
  // A line begun on the lost device is not finished on the next: what had come of
  // it stands terminated in port.line, handed on to nobody.
  if (port.line_due_ms >= 0) {
    port.framer.buffer = port.line;
    framer_time_out(port.framer);
  }
  port.line_due_ms = base::NO_DEADLINE;
}

bool port_usable(const PosPort& port) { return !port.lost && port.fd >= 0; }

int16_t unusable_code(const PosPort& port) {
  if (port.lost) return PORT_LOST;
  return port.status < 0 ? port.status : PORT_INVALID;
}

namespace {

// One write of what is left of the pending line. Text and line end go to the
// driver together, so that CR LF never trails behind its line in a packet of its own.
int16_t write_some(PosPort& port, int64_t now_ms) {
  for (;;) {
    ssize_t n = write(port.fd, port.tx.data() + port.tx_done, port.tx.size() - port.tx_done);
    if (n > 0) {
      port.tx_done += static_cast<std::size_t>(n);
      port.write_due_ms = now_ms + WRITE_STALL_MS;
      if (port.tx_done < port.tx.size()) continue;
      port.tx.clear();
      port.tx_done = 0;
      port.write_due_ms = base::NO_DEADLINE;
      return PORT_SUCCESS;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A line the driver has taken part of is never given up: the POS would get
      // its first part glued to the start of the next line. Only a loss ends it.
      if (port.tx_done > 0 || now_ms < port.write_due_ms) return PORT_WRITE_PENDING;
      port.tx.clear();
      port.tx_done = 0;
      port.write_due_ms = base::NO_DEADLINE;
      return PORT_WRITE_TIMEOUT;
    }
    // EIO and EPIPE: the device went away under the write.
    mark_lost(port);
    return PORT_LOST;
  }
}

}  // namespace

int16_t port_write_begin(PosPort& port, const char* text, int64_t now_ms) {
  if (!port_usable(port)) return unusable_code(port);
  if (text == nullptr) text = "";
  port.tx.assign(text);
  port.tx.append("\r\n");
  port.tx_done = 0;
  port.write_due_ms = now_ms + WRITE_STALL_MS;
  return write_some(port, now_ms);
}

int16_t port_write_more(PosPort& port, int64_t now_ms) {
  if (!port_usable(port)) {
    port.tx.clear();
    port.tx_done = 0;
    port.write_due_ms = base::NO_DEADLINE;
    return unusable_code(port);
  }
  if (port.tx.empty()) return PORT_SUCCESS;
  return write_some(port, now_ms);
}

bool port_write_pending(const PosPort& port) { return !port.tx.empty(); }

int64_t port_write_deadline(const PosPort& port) {
  return port.tx.empty() || port.tx_done > 0 ? base::NO_DEADLINE : port.write_due_ms;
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

PortLine port_take_line(PosPort& port, int64_t now_ms) {
  // The port record may have been copied since the line began: the framer writes
  // into this record's own buffer.
  port.framer.buffer = port.line;
  if (!port_usable(port)) return PORT_LINE_LOST;
  while (port.rx_start < port.rx_end) {
    if (port.line_due_ms < 0) {
      framer_begin(port.framer, port.line, static_cast<uint16_t>(PORT_LINE_SIZE));
      port.line_due_ms = now_ms + PORT_LINE_SILENCE_MS;
    }
    switch (framer_feed(port.framer, port.rx[port.rx_start++])) {
      case FRAME_MORE:
        break;
      case FRAME_LINE:
        port.line_due_ms = base::NO_DEADLINE;
        return PORT_LINE_COMPLETE;
      case FRAME_OVERFLOW:
        // The verdict on one line: the bytes after it begin the next.
        port.line_due_ms = base::NO_DEADLINE;
        return PORT_LINE_OVERFLOW;
    }
  }
  if (base::is_deadline(port.line_due_ms) && now_ms >= port.line_due_ms) {
    framer_time_out(port.framer);
    port.line_due_ms = base::NO_DEADLINE;
    return PORT_LINE_TIMED_OUT;
  }
  return PORT_LINE_NONE;
}

int64_t port_line_deadline(const PosPort& port) { return port.line_due_ms; }

bool port_has_buffered_bytes(const PosPort& port) {
  return port_usable(port) && port.rx_start < port.rx_end;
}

}  // namespace velmorad::link
