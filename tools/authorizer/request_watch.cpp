/*
 * Finds the request file by scanning the directory; inotify serves merely to cut short the wait
 * between scans. The caller opens a watch, then alternates next_request() and wait_for_change()
 * until it stops, and closes the watch at the end. RequestWatch carries the inotify descriptor and
 * the identity of the file last handed out from one look to the next. read_request_line() works on
 * a path alone and needs no watch.
 */
#include "authorizer/request_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "authorizer/exchange_files.h"
#include "bridge/signals.h"

namespace velmorad::authorizer {

namespace {

constexpr int LOOK_INTERVAL_MS = 100;    // a look at the directory at least this often
constexpr std::size_t MOST_READ = 65536;  // a request line is far shorter

// A directory that cannot be opened looks the same as one without a request. Should several
// spellings of the name exist, the first regular file in readdir() order wins.
std::string find_request(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* entry = readdir(d)) {
    if (strcasecmp(entry->d_name, REQUEST_NAME) != 0) continue;
    struct stat st {};
    // lstat() does not follow links, so a symbolic link or a directory bearing the request's name
    // is passed over.
    if (lstat(path_in(dir, entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The spelling found on disk is kept, because a path built from REQUEST_NAME would miss
      // "icver001.req" on a case-sensitive file system.
      found = entry->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// True when the request file is the one handed out last; else remembers it.
// A file that cannot be examined counts as handed out: the next look decides.
bool handed_out_already(RequestWatch& watch, const std::string& name) {
  struct stat st {};
  if (lstat(path_in(watch.dir, name).c_str(), &st) != 0) return true;
  // A replaced file normally differs in inode and one rewritten in place in modification time;
  // either difference makes it a new request.
  if (watch.seen_request && st.st_ino == watch.seen_inode && st.st_mtim.tv_sec == watch.seen_mtime.tv_sec &&
      st.st_mtim.tv_nsec == watch.seen_mtime.tv_nsec) {
    return true;
  }
  watch.seen_request = true;
  watch.seen_inode = st.st_ino;
  watch.seen_mtime = st.st_mtim;
  return false;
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
    // The check follows the append, so the text can pass the limit by up to one buffer: 16 full
    // reads give exactly 65536 and go on, the 17th stops at 69632.
    if (out.size() > MOST_READ) break;
  }
  close(fd);
  return true;
}

}  // namespace

RequestWatch open_request_watch(const std::string& dir, bool hand_out_once) {
  RequestWatch watch;
  watch.dir = dir;
  watch.hand_out_once = hand_out_once;
  // The descriptor must not block, since wait_for_change() reads it until nothing is left.
  watch.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch.inotify_fd >= 0 && inotify_add_watch(watch.inotify_fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    close(watch.inotify_fd);
    watch.inotify_fd = -1;
  }
  return watch;
}

void close_request_watch(RequestWatch& watch) {
  if (watch.inotify_fd >= 0) close(watch.inotify_fd);
  watch.inotify_fd = -1;
}

std::string next_request(RequestWatch& watch) {
  std::string name = find_request(watch.dir);
  if (name.empty()) {
    // Forgetting the file once it is gone lets a later one be handed out even if it has the same
    // inode and time.
    watch.seen_request = false;
    return {};
  }
  if (watch.hand_out_once && handed_out_already(watch, name)) return {};
  return name;
}

void wait_for_change(RequestWatch& watch) {
  struct pollfd fds[2] = {{bridge::shutdown_signal_fd(), POLLIN, 0}, {watch.inotify_fd, POLLIN, 0}};
  // Without inotify just the first entry is passed, so a stop signal or the time limit ends the
  // wait.
  poll(fds, watch.inotify_fd >= 0 ? 2 : 1, LOOK_INTERVAL_MS);
  if (watch.inotify_fd < 0) return;
  // The events only wake the loop; the look that follows finds what changed.
  alignas(struct inotify_event) char buffer[4096];
  // Events left in the queue would make the next poll() return at once and turn the caller's loop
  // into a busy one.
  while (read(watch.inotify_fd, buffer, sizeof buffer) > 0) {
  }
}

bool read_request_line(const std::string& path, std::string& line) {
  std::string text;
  if (!read_whole(path, text)) return false;
  line.clear();
  for (char c : text) {
    // "ab\r\ncd" gives "ab"; an empty file gives an empty line and still counts as read.
    if (c == '\x1a' || c == '\n') break;
    if (c == '\r') continue;
    line.push_back(c);
  }
  return true;
}

}  // namespace velmorad::authorizer
