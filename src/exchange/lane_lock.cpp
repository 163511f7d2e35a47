#include "exchange/lane_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmorad::exchange {

namespace {

constexpr const char* LOCK_SUFFIX = "velmorad.lock";

// The PID the holder wrote, 0 when the file holds nothing readable.
pid_t read_holder(int fd) {
  char text[32] = {};
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool write_holder(int fd) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, text, static_cast<std::size_t>(length), 0) == length;
}

}  // namespace

std::string lane_lock_path(const ExchangePaths& paths) {
  std::string prefix = path_prefix(paths.request);
  std::string name = path_name(paths.request);
  // What the prefix glues in front of ICVER001.REQ ("icv" for "/srv/icv").
  std::string glued = name.substr(0, name.size() - std::strlen("ICVER001.REQ"));
  return prefix + "." + glued + LOCK_SUFFIX;
}

LaneLockResult lane_lock_take(LaneLock& lock, const ExchangePaths& paths, pid_t& holder,
                              int& error_number) {
  holder = 0;
  error_number = 0;
  lock.path = lane_lock_path(paths);
  // O_NOFOLLOW: a link planted under the lock's name must not make the bridge
  // truncate a file of someone else's choosing.
  int fd = open(lock.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660);
  if (fd < 0) {
    error_number = errno;
    return LANE_LOCK_UNAVAILABLE;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_number = S_ISREG(st.st_mode) ? errno : EINVAL;
    close(fd);
    return LANE_LOCK_UNAVAILABLE;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int failure = errno;
    if (failure == EWOULDBLOCK) {
      holder = read_holder(fd);
      close(fd);
      return LANE_LOCK_HELD;
    }
    close(fd);
    error_number = failure;
    return LANE_LOCK_UNAVAILABLE;
  }
  if (!write_holder(fd)) {
    // The lock holds all the same; only the PID in the message of a second
    // bridge would be missing.
    error_number = errno;
  }
  lock.fd = fd;
  return LANE_LOCK_TAKEN;
}

void lane_lock_release(LaneLock& lock) {
  if (lock.fd < 0) return;
  flock(lock.fd, LOCK_UN);
  close(lock.fd);
  lock.fd = -1;
}

}  // namespace velmorad::exchange
