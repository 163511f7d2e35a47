// Reading and writing lines on the serial port to the POS. The kernel's receive
// buffer does the work of the receive ring; PosPort::rx only holds the bytes of
// the last kernel read that a line read has not used yet.
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/clock.h"
#include "link/framing.h"
#include "link/port.h"
#include "link/port_internal.h"

namespace velmorad::link {

namespace {

// A write that the line does not take for this long is given up, so that a stuck
// device cannot hold the bridge for ever.
constexpr int64_t WRITE_STALL_MS = 2000;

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

int poll_wait_ms(int64_t left) {
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// EINTR and EAGAIN are the only errors of a read, write or control call that
// leave the device usable.
void mark_lost(PosPort& port) {
  if (port.fd >= 0) close(port.fd);  // a descriptor that only says "hung up" is of no use
  port.fd = -1;
  port.lost = true;
  port.status = PORT_LOST;
  port.rx_start = port.rx_end = 0;
}

bool port_usable(const PosPort& port) { return !port.lost && port.fd >= 0; }

int16_t unusable_code(const PosPort& port) {
  if (port.lost) return PORT_LOST;
  return port.status < 0 ? port.status : PORT_INVALID;
}

int16_t port_rx_empty(PosPort& port) {
  if (!port_usable(port)) return unusable_code(port);
  if (port.rx_start < port.rx_end) return 0;
  struct pollfd p {port.fd, POLLIN, 0};
  int ready = poll(&p, 1, 0);
  if (ready <= 0) return 1;  // nothing, or an interrupted look: the next pass looks again
  if (p.revents & POLLNVAL) {
    mark_lost(port);
    return PORT_LOST;
  }
  // A hang-up is reported as readable too; only a read tells bytes from a loss.
  switch (fill_read_ahead(port)) {
    case FILL_BYTES:
      return 0;
    case FILL_LOST:
      return PORT_LOST;
    case FILL_NONE:
      break;
  }
  if (p.revents & (POLLHUP | POLLERR)) {
    mark_lost(port);
    return PORT_LOST;
  }
  return 1;
}

int16_t port_read_line(PosPort& port, char* buffer, uint16_t size, int32_t timeout_ms) {
  if (buffer == nullptr) return PORT_INVALID;
  if (!port_usable(port)) {
    if (size > 0) buffer[0] = '\0';
    return unusable_code(port);
  }
  // An overflow is the verdict on one read; the lines after it are read and
  // handed on as before.
  if (port.status == PORT_OVERFLOW) port.status = PORT_SUCCESS;

  const int64_t deadline = base::ms_clock() + timeout_ms;
  LineFramer framer;
  framer_begin(framer, buffer, size);
  bool hang_up_seen = false;
  for (;;) {
    if (port.lost) {
      framer_time_out(framer);
      return PORT_LOST;
    }
    while (port.rx_start < port.rx_end) {
      switch (framer_feed(framer, port.rx[port.rx_start++])) {
        case FRAME_MORE:
          break;
        case FRAME_LINE:
          return port.status;
        case FRAME_OVERFLOW:
          port.status = PORT_OVERFLOW;
          return PORT_OVERFLOW;
      }
    }
    Fill fill = fill_read_ahead(port);
    if (fill == FILL_BYTES) continue;
    if (fill == FILL_NONE && hang_up_seen) mark_lost(port);
    if (port.lost) continue;
    // The time-out counts only while nothing is waiting: a sender that keeps the
    // bytes coming keeps the read going.
    const int64_t now = base::ms_clock();
    if (now >= deadline) {
      framer_time_out(framer);
      return PORT_BUFFER_EMPTY;
    }
    struct pollfd p {port.fd, POLLIN, 0};
    int ready = poll(&p, 1, poll_wait_ms(deadline - now));
    if (ready > 0) {
      if (p.revents & POLLNVAL) mark_lost(port);
      if (p.revents & (POLLHUP | POLLERR)) hang_up_seen = true;
    }
  }
}

int16_t port_write_line(PosPort& port, const char* text) {
  if (!port_usable(port)) return unusable_code(port);
  if (text == nullptr) text = "";
  static const char crlf[2] = {'\r', '\n'};
  // Text and line end go to the driver together, so that CR LF never trails
  // behind its line in a packet of its own.
  struct iovec pieces[2] = {{const_cast<char*>(text), std::strlen(text)},
                            {const_cast<char*>(crlf), sizeof crlf}};
  int first = pieces[0].iov_len > 0 ? 0 : 1;
  int64_t stall_deadline = base::ms_clock() + WRITE_STALL_MS;
  while (first < 2) {
    ssize_t n = writev(port.fd, pieces + first, 2 - first);
    if (n > 0) {
      std::size_t done = static_cast<std::size_t>(n);
      while (first < 2 && done >= pieces[first].iov_len) {
        done -= pieces[first].iov_len;
        ++first;
      }
      if (first < 2) {
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + done;
        pieces[first].iov_len -= done;
      }
      stall_deadline = base::ms_clock() + WRITE_STALL_MS;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int64_t now = base::ms_clock();
      if (now >= stall_deadline) return PORT_WRITE_TIMEOUT;
      struct pollfd p {port.fd, POLLOUT, 0};
      int ready = poll(&p, 1, poll_wait_ms(stall_deadline - now));
      if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        mark_lost(port);
        return PORT_LOST;
      }
      continue;
    }
    // EIO and EPIPE: the device went away under the write.
    mark_lost(port);
    return PORT_LOST;
  }
  return PORT_SUCCESS;
}

}  // namespace velmorad::link
