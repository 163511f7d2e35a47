#include "support/journal_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace velmorad::testing {

JournalSocket::JournalSocket(const TempDir& dir, bridge::JournalTarget target) : path(dir.file("journal.socket")) {
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  reopen(target);
}

JournalSocket::~JournalSocket() {
  bridge::journal_close();
  if (fd >= 0) close(fd);
}

void JournalSocket::reopen(bridge::JournalTarget target) const { bridge::journal_open_socket(target, path); }

std::vector<std::string> JournalSocket::take() const {
  std::vector<std::string> entries;
  char buffer[65536];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    entries.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  return entries;
}

std::map<std::string, std::string> native_fields(const std::string& entry) {
  std::map<std::string, std::string> fields;
  for (std::size_t at = 0; at < entry.size();) {
    const std::size_t end = entry.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = entry.substr(at, end - at);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      fields[line.substr(0, equals)] = line.substr(equals + 1);
      at = end + 1;
      continue;
    }
    // NAME, a line end, the length in 64 bits little-endian, the value, a line end.
    if (end + 9 > entry.size()) break;
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(entry[end + 1 + i]);
    fields[line] = entry.substr(end + 9, size);
    at = end + 9 + size + 1;
  }
  return fields;
}

}  // namespace velmorad::testing
