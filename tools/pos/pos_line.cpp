// Opening a serial device, and sending and framing lines on either kind of line.

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "bridge/signals.h"
#include "pos/pos_line.h"

namespace velmorad::pos {

namespace {
constexpr int64_t SEND_GIVE_UP_MS = 10000;
}

// On failure the reason joins the port layer's text with the system's, when an errno was kept.
// `line.fd` is a second copy of the port's descriptor, not one to close by itself.
std::string open_device(PosLine& line, const std::string& path) {
  namespace link = velmorad::link;
  line.port = link::port_open(0, path);
  if (line.port.status < 0) {
    std::string why = link::port_error_text(line.port.status);
    if (line.port.open_errno != 0) why += std::string(" (") + std::strerror(line.port.open_errno) + ")";
    return "cannot open " + path + ": " + why;
  }
  link::port_set_dtr(line.port, 0);
  link::port_set_rts(line.port, 1);
  line.fd = line.port.os.fd;
  return {};
}

// A device is closed through its port, which holds the descriptor; `fd` is then reset so that the
// stale number is not used again.
void close_line(PosLine& line) {
  if (line.is_pty) {
    close_pty(line);
    return;
  }
  if (line.port.os.fd >= 0) velmorad::link::port_close(line.port);
  line.fd = -1;
}

// A write may take only part of the bytes, so `done` marks where the next one starts.
bool send_line(PosLine& line, const std::string& text) {
  std::string bytes = text + "\r\n";
  std::size_t done = 0;
  int64_t give_up = base::ms_clock() + SEND_GIVE_UP_MS;
  while (done < bytes.size()) {
    ssize_t n = write(line.fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    // The limit is looked at only when a write took nothing; one that makes progress goes straight
    // on.
    if (base::ms_clock() > give_up) return false;
    struct pollfd p {line.fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return true;
}

// On a device, output already queued still goes out; on a pseudo-terminal both directions are
// dropped. `pending` needs its own clearing, since those bytes have left the descriptor.
void discard_unread(PosLine& line) {
  tcflush(line.fd, line.is_pty ? TCIOFLUSH : TCIFLUSH);
  line.pending.clear();
}

ReadResult read_line(PosLine& line, int64_t deadline_ms, std::string& out) {
  for (;;) {
    // Framed lines come first: if one read brought two lines, the second is returned by the next
    // call without waiting, even past the deadline.
    if (take_pending_line(line, out)) return READ_LINE;
    if (bridge::shutdown_requested()) return READ_STOPPED;
    int64_t left = deadline_ms - base::ms_clock();
    if (left <= 0) return READ_TIMEOUT;
    struct pollfd fds[3] = {{line.fd, POLLIN, 0}, {bridge::shutdown_signal_fd(), POLLIN, 0}, {line.inotify_fd, POLLIN, 0}};
    // Waits at most a second at a time, which also keeps the 64-bit remainder within an int: with
    // 2500 ms left it polls for 1000.
    int ready = poll(fds, line.inotify_fd >= 0 ? 3 : 2, static_cast<int>(left > 1000 ? 1000 : left));
    if (ready < 0 && errno != EINTR) return READ_FAILED;
    if (line.inotify_fd >= 0 && (fds[2].revents & POLLIN)) note_peer_events(line);
    if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[512];
    ssize_t n = read(line.fd, buffer, sizeof buffer);
    if (n > 0) {
      line.pending.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      if (line.is_pty && (n == 0 || errno == EIO)) continue;  // not with the slave held; be safe
      return READ_FAILED;
    }
  }
}

}  // namespace velmorad::pos
