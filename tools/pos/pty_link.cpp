// The pseudo-terminal half of the POS stand-in's line: the pty, the symbolic
// link a settings file names, and watching whether the bridge holds the far end.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "bridge/signals.h"
#include "pos/pos_line.h"

namespace velmorad::pos {

namespace {

// The settings the bridge puts on its port, so that both ends agree.
void set_raw_9600(int fd) {
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tcsetattr(fd, TCSANOW, &tio);
}

bool peer_present(PosLine& line) {
  if (!line.is_pty || line.inotify_fd < 0) return true;
  note_peer_events(line);
  return line.peer_opens > 0;
}

// Removes the link only while it still points at our far end: another program
// may have put its own there since.
void remove_link(PosLine& line) {
  if (!line.link_made) return;
  char target[512];
  ssize_t n = readlink(line.link_path.c_str(), target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    if (line.slave_name == target) unlink(line.link_path.c_str());
  }
  line.link_made = false;
}

// Replaces a stale symbolic link, never anything else.
std::string make_link(PosLine& line, const char* target, const std::string& link_path) {
  struct stat st {};
  if (lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return link_path + " exists and is not a symbolic link; not replacing it";
    if (unlink(link_path.c_str()) != 0) return "cannot replace " + link_path + ": " + std::strerror(errno);
  }
  if (symlink(target, link_path.c_str()) != 0) {
    return "cannot make the link " + link_path + ": " + std::strerror(errno);
  }
  line.link_made = true;
  return {};
}

}  // namespace

void note_peer_events(PosLine& line) {
  if (line.inotify_fd < 0) return;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(line.inotify_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      if (event->mask & IN_OPEN) ++line.peer_opens;
      if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) --line.peer_opens;
      p += sizeof(struct inotify_event) + event->len;
    }
  }
  // A bridge that ends, however it ends, leaves nothing to clear on the far end:
  // the stand-in does no bridge's work for it.
  if (line.peer_opens < 0) line.peer_opens = 0;
}

std::string open_pty(PosLine& line, const std::string& link_path) {
  char name[256] = {};
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    return std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
  }
  line.is_pty = true;
  line.fd = master;
  line.slave_fd = slave;
  line.slave_name = name;
  line.link_path = link_path;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  set_raw_9600(slave);
  set_raw_9600(master);

  std::string failure = make_link(line, name, link_path);
  if (!failure.empty()) return failure;

  // Without the watch the far end counts as always open (see peer_present).
  line.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (line.inotify_fd >= 0 &&
      inotify_add_watch(line.inotify_fd, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    close(line.inotify_fd);
    line.inotify_fd = -1;
  }
  return {};
}

void close_pty(PosLine& line) {
  remove_link(line);
  if (line.fd >= 0) close(line.fd);
  if (line.slave_fd >= 0) close(line.slave_fd);
  if (line.inotify_fd >= 0) close(line.inotify_fd);
  line.fd = line.slave_fd = line.inotify_fd = -1;
}

bool wait_for_peer(PosLine& line, FILE* log, int64_t deadline_ms, bool& announced) {
  while (!peer_present(line)) {
    if (bridge::shutdown_requested() || base::ms_clock() >= deadline_ms) return false;
    if (!announced) {
      std::fprintf(log, "waiting for the bridge to open %s\n", line.link_path.c_str());
      std::fflush(log);
      announced = true;
    }
    struct pollfd fds[2] = {{line.inotify_fd, POLLIN, 0}, {bridge::shutdown_signal_fd(), POLLIN, 0}};
    poll(fds, 2, 1000);
  }
  return true;
}

}  // namespace velmorad::pos
