/*
 * Carries out the actual writes to standard error and to datagram sockets, and sorts each result
 * into written, full or gone. stderr_outlet_open decides once how the descriptor must be written,
 * and stderr_outlet_put follows the flags it left. Both kinds of outlet share outcome_of.
 */
#include "bridge/journal_outlets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/journal_outlet_put.h"

namespace velmorad::bridge {

namespace {

// Must directly follow the write, since it reads errno. A partial write counts as full, and so
// does an interrupted one, which is not retried.
OutletWrite outcome_of(ssize_t written, std::size_t length) {
  if (written >= 0 && static_cast<std::size_t>(written) == length) return OUTLET_WRITTEN;
  if (written >= 0) return OUTLET_FULL;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return OUTLET_FULL;
  return OUTLET_GONE;
}

}  // namespace

// One write that does not wait; `written` gets what went out.
OutletWrite stderr_outlet_put(const StderrOutlet& outlet, const char* bytes, std::size_t length, long& written) {
  written = -1;
  if (outlet.socket) {
    written = send(outlet.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return outcome_of(written, length);
  }
  if (outlet.look_first) {
    // A pipe that reports room has a page free, which holds any entry whole.
    struct pollfd look = {outlet.fd, POLLOUT, 0};
    // When poll fails or finds nothing, revents is still 0 and the outlet counts as full; only an
    // error or hang-up makes it gone.
    if (poll(&look, 1, 0) != 1 || (look.revents & POLLOUT) == 0) {
      return (look.revents & (POLLERR | POLLHUP)) != 0 ? OUTLET_GONE : OUTLET_FULL;
    }
  }
  written = write(outlet.fd, bytes, length);
  return outcome_of(written, length);
}

StderrOutlet stderr_outlet_open() {
  StderrOutlet outlet;
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return outlet;
  outlet.fd = STDERR_FILENO;
  if (S_ISSOCK(info.st_mode)) {
    outlet.socket = true;
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      outlet.fd = own;
      outlet.own = true;
    } else {
      // Without its own description the bridge cannot set O_NONBLOCK without changing the parent's
      // too, so descriptor 2 stays blocking and is polled first.
      outlet.look_first = true;
    }
  }
  return outlet;
}

void stderr_outlet_close(StderrOutlet& outlet) {
  if (outlet.own && outlet.fd >= 0) close(outlet.fd);
  // The reset puts fd back to -1, so a second close does nothing.
  outlet = StderrOutlet{};
}

int datagram_outlet_open() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool datagram_socket_there(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

void datagram_outlet_close(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

OutletWrite datagram_outlet_send(int fd, const char* path, const char* bytes, std::size_t length) {
  if (fd < 0) return OUTLET_GONE;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The path needs room for its ending zero: with the 108 bytes of Linux, 107 characters is the
  // longest that passes.
  if (std::strlen(path) >= sizeof address.sun_path) return OUTLET_GONE;
  std::strcpy(address.sun_path, path);
  const ssize_t sent = sendto(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
  return outcome_of(sent, length);
}

}  // namespace velmorad::bridge
