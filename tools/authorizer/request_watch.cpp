/*
 * Finds, reads and removes the request file with Linux calls, and sleeps between looks at the
 * directory. open_request_watch() makes the inotify descriptor that wait_for_change() polls and
 * close_request_watch() gives back. The wait returns no word of what happened, so its caller looks
 * again through next_request(), which comes back here for find_request() and request_identity().
 */
#include "authorizer/request_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "authorizer/exchange_files.h"
#include "authorizer/request_watch_parts.h"
#include "bridge/signals.h"

namespace velmorad::authorizer {

std::string directory_problem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return "cannot use directory " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return "cannot read and write in " + dir + ": " + std::strerror(errno);
  return {};
}

std::string find_request(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* entry = readdir(d)) {
    if (strcasecmp(entry->d_name, REQUEST_NAME) != 0) continue;
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link or folder by this name is passed over and
    // the search goes on to another spelling.
    if (lstat(path_in(dir, entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

bool request_identity(const std::string& path, RequestIdentity& identity) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  identity.file = static_cast<uint64_t>(st.st_ino);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast comes first
  // so that the product is formed in 64 bits.
  identity.written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool read_whole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so the result can pass the limit by up to one buffer: sixteen full
    // reads make 65536 bytes and go on, a seventeenth ends at 69632.
    if (out.size() > MOST_READ) break;
  }
  close(fd);
  return true;
}

void remove_request(const std::string& path) { unlink(path.c_str()); }

RequestWatch open_request_watch(const std::string& dir, bool hand_out_once) {
  RequestWatch watch;
  watch.dir = dir;
  watch.hand_out_once = hand_out_once;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Closing after a write or moving a file in wakes the wait; mere creation does not, as the
  // writer may still be busy.
  if (fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    close(fd);
    fd = -1;
  }
  watch.notifier = fd;
  return watch;
}

void close_request_watch(RequestWatch& watch) {
  if (watch.notifier >= 0) close(static_cast<int>(watch.notifier));
  watch.notifier = -1;
}

void wait_for_change(RequestWatch& watch) {
  const int fd = static_cast<int>(watch.notifier);
  struct pollfd fds[2] = {{bridge::shutdown_signal_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  // Without a notifier only the first entry is polled, and the time-out sets the pace.
  poll(fds, fd >= 0 ? 2 : 1, LOOK_INTERVAL_MS);
  if (fd < 0) return;
  // The events only wake the loop; the look that follows finds what changed.
  alignas(struct inotify_event) char buffer[4096];
  // Drained until the non-blocking read finds nothing; events left queued would make the next
  // poll() return at once.
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace velmorad::authorizer
