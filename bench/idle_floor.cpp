#include "idle_floor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace velmorad::bench {

namespace {

constexpr uint32_t IDLE_FLOOR_WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
constexpr int MARKER_ROW = 23;   // the terminal's rows and columns count from 1
constexpr int FIRST_COLUMN = 3;
constexpr int LAST_COLUMN = 77;

// Milliseconds to the next turn of the wall clock's second, at least 1.
int ms_to_next_second() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long rest_ms = (1000000000L - now.tv_nsec + 999999L) / 1000000L;
  return rest_ms < 1 ? 1 : static_cast<int>(rest_ms);
}

// Not io.h's write_all: its failure ends the bench from the bench's own process.
void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void run_idle_floor(const std::string& device, const std::string& directory, IdleFloorWork work) {
  const int port = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) _exit(1);
  int watch = -1;
  if (work == IDLE_FLOOR_WHOLE) {
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IDLE_FLOOR_WATCH_MASK) < 0) _exit(1);
  }
  write_all(STDOUT_FILENO, "Initialized\r\n", 13);

  // Each step's update, written out before the loop as the bridge has its cursor
  // addresses: the old cell blanked and the marker in the next one, which the cursor
  // is already at; from the last column it starts again at the first.
  std::vector<std::string> updates;
  for (int column = FIRST_COLUMN; column < LAST_COLUMN; ++column) {
    char update[96];
    const int length = std::snprintf(update, sizeof update,
                                     "\33[%d;%dH\33(B\33[m\33[37m\33[44m \33(B\33[m\33[1m\33[37m\33[41m\302\273",
                                     MARKER_ROW, column);
    updates.emplace_back(update, static_cast<std::size_t>(length));
  }

  alignas(struct inotify_event) char events[4352];
  for (std::size_t step = 0;; step = (step + 1) % updates.size()) {
    // Without a watch its slot is ignored (a negative descriptor).
    struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {port, POLLIN, 0}, {watch, POLLIN, 0}};
    while (poll(fds, 3, ms_to_next_second()) != 0) {
      // Nothing is sent on the terminal or the port while the bench measures idle; a
      // hang-up ends it.
      if ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) _exit(0);
      // The directory's changes are taken as they come, as a bridge that acts on an
      // answer at once must.
      if (fds[2].revents & POLLIN) (void)!read(watch, events, sizeof events);
    }
    if (work != IDLE_FLOOR_WAKE_ONLY) write_all(STDOUT_FILENO, updates[step].data(), updates[step].size());
  }
}

}  // namespace velmorad::bench
