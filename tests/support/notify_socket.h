// The service manager's end of the notification socket, for tests of what a
// bridge tells its unit.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmorad::testing {

// The service manager's end: a datagram socket in a temporary directory, named to
// the process by NOTIFY_SOCKET as the manager names its own.
struct NotifySocket {
  explicit NotifySocket(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd);
  }
  // The next message, or "" when none comes within `wait_ms`.
  std::string next(int wait_ms = 2000) const {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) != 1) return "";
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }
  int fd = -1;
  bool bound = false;
};

}  // namespace velmorad::testing
