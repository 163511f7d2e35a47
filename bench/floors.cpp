#include "floors.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "exchange_texts.h"

namespace velmorad::bench {

namespace {

constexpr uint32_t FLOOR_WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

struct Floor {
  int port = -1;
  int watch = -1;
  std::string request_temp;      // the hidden name the request is written under
  std::string request_path;
  std::string answer_path;
  std::set<std::string> names;   // visible exchange names now in the directory
  std::string line;              // bytes of the POS line not yet ended
  bool ready = false;            // "ICOK" sent: the next line is the request
};

// Unrecoverable in the floor: its port or watch failed.
[[noreturn]] void floor_exit() { _exit(1); }

// Writes the whole reply; the port is a pseudo-terminal that always takes it.
void floor_reply(Floor& floor, const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(floor.port, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p {floor.port, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) floor_exit();
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A visible name of the ICVER001.* family, letters compared without case.
bool is_exchange_name(const char* name) {
  return name[0] != '.' && strncasecmp(name, EXCHANGE_STEM, std::strlen(EXCHANGE_STEM)) == 0;
}

// The relay floor's work for one answer file: open, read, close, send its first line
// with CR LF, delete it.
void floor_relay_answer(Floor& floor) {
  int fd = open(floor.answer_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char text[512];
  ssize_t got = read(fd, text, sizeof text - 2);
  close(fd);
  if (got <= 0) return;
  std::size_t size = static_cast<std::size_t>(got);
  const void* lf = std::memchr(text, '\n', size);
  if (lf) size = static_cast<std::size_t>(static_cast<const char*>(lf) - text) + 1;
  text[size] = '\r';
  text[size + 1] = '\n';
  floor_reply(floor, text, size + 2);
  unlink(floor.answer_path.c_str());
}

// One read of whatever the watch holds: keeps the name set and relays a complete
// answer. Returns at once when nothing is queued.
void floor_take_events(Floor& floor) {
  alignas(struct inotify_event) char events[4096];
  ssize_t n = read(floor.watch, events, sizeof events);
  if (n <= 0) return;
  bool answer_came = false;
  for (char* p = events; p < events + n;) {
    auto* event = reinterpret_cast<struct inotify_event*>(p);
    p += sizeof(struct inotify_event) + event->len;
    if (event->len == 0 || !is_exchange_name(event->name)) continue;
    if (event->mask & (IN_CREATE | IN_MOVED_TO)) floor.names.insert(event->name);
    if (event->mask & (IN_DELETE | IN_MOVED_FROM)) floor.names.erase(event->name);
    if ((event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) && strcasecmp(event->name, ANSWER_NAME) == 0) {
      answer_came = true;
    }
  }
  if (answer_came) floor_relay_answer(floor);
}

// The responder floor: the directory's current state, then the reply.
void floor_answer_ready(Floor& floor) {
  floor_take_events(floor);
  if (floor.names.empty()) {
    floor_reply(floor, "ICOK\r\n", 6);
    floor.ready = true;
  } else {
    floor_reply(floor, "BUSY\r\n", 6);
  }
}

// The file-writing floor: the request file through a hidden name, then the reply.
void floor_accept_request(Floor& floor, const std::string& line) {
  floor.ready = false;
  int fd = open(floor.request_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  bool ok = fd >= 0;
  if (ok) {
    ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = close(fd) == 0 && ok;
    ok = ok && rename(floor.request_temp.c_str(), floor.request_path.c_str()) == 0;
    if (!ok) unlink(floor.request_temp.c_str());
  }
  if (ok) {
    floor_reply(floor, "ICPROCESS\r\n", 11);
  } else {
    floor_reply(floor, "ERR\r\n", 5);
  }
}

// One POS line: the request after "ICOK", else "RDY", else "ERR".
void floor_handle_line(Floor& floor, const std::string& line) {
  if (floor.ready) {
    floor_accept_request(floor, line);
  } else if (line == READY_LINE) {
    floor_answer_ready(floor);
  } else {
    floor_reply(floor, "ERR\r\n", 5);
  }
}

// Everything the port holds now, cut into CR LF lines.
void floor_take_port(Floor& floor) {
  char chunk[512];
  for (;;) {
    ssize_t n = read(floor.port, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) floor_exit();
    floor.line.append(chunk, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof chunk) break;
  }
  std::size_t end;
  while ((end = floor.line.find("\r\n")) != std::string::npos) {
    std::string line = floor.line.substr(0, end);
    floor.line.erase(0, end + 2);
    floor_handle_line(floor, line);
  }
}

}  // namespace

void run_floor(const std::string& device, const std::string& directory) {
  Floor floor;
  floor.request_temp = directory + "." + REQUEST_NAME + ".new";
  floor.request_path = directory + REQUEST_NAME;
  floor.answer_path = directory + ANSWER_NAME;
  floor.port = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  floor.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (floor.port < 0 || floor.watch < 0 ||
      inotify_add_watch(floor.watch, directory.c_str(), FLOOR_WATCH_MASK) < 0) {
    floor_exit();
  }
  floor_reply(floor, "+", 1);
  struct pollfd fds[2] = {{floor.port, POLLIN, 0}, {floor.watch, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      floor_exit();
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) floor_exit();
    if (fds[0].revents & POLLIN) floor_take_port(floor);
    if (fds[1].revents & POLLIN) floor_take_events(floor);
  }
}

}  // namespace velmorad::bench
