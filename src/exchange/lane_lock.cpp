#include "exchange/lane_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/clock.h"
#include "exchange/helper_process.h"

namespace velmorad::exchange {

namespace {

constexpr int KEEPER_LINK_FD = 3;  // the keeper's end of the socket, once it has tidied up

// What the keeper tells the bridge, once.
struct KeeperReport {
  int32_t result = LANE_LOCK_UNAVAILABLE;
  int32_t holder = 0;
  int32_t error = 0;
  int32_t read_only = 0;
  DirectoryLooks looks;
};
static_assert(std::is_trivially_copyable_v<KeeperReport>, "the report crosses the socket as its bytes");

bool process_runs(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The PID the holder wrote, 0 when the file holds nothing readable or that process
// has ended (a holder that could not write its PID leaves an earlier bridge's).
pid_t read_holder(int fd) {
  char text[32] = {};
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  long pid = std::strtol(text, nullptr, 10);
  return pid > 0 && process_runs(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

bool write_holder(int fd, pid_t bridge) {
  char text[32];
  int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(bridge));
  if (ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, text, static_cast<std::size_t>(length), 0) == length;
}

// Opens the lock file: for writing, made when missing; else, when this user may
// not write it, for reading, which is all a lock needs. O_NOFOLLOW: a link planted
// under the lock's name must not make the bridge truncate a file of someone else's
// choosing. O_NONBLOCK: a FIFO planted there must not hang the open.
int open_lock_file(const char* path, bool& read_only) {
  read_only = false;
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660);
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS)) return fd;
  const int refused = errno;
  fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    read_only = true;
    return fd;
  }
  // No file to read, in a directory where none can be made: why it cannot be made.
  if (errno == ENOENT) errno = refused;
  return -1;
}

// The keeper's whole work on the lock file; `fd` is left open when it is taken.
KeeperReport take_lock(const char* path, pid_t bridge, int& fd) {
  KeeperReport report;
  bool read_only = false;
  fd = open_lock_file(path, read_only);
  if (fd < 0) {
    report.error = errno;
    return report;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    report.error = S_ISREG(st.st_mode) ? errno : EINVAL;
    return report;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    report.error = errno;
    if (errno == EWOULDBLOCK) {
      report.result = LANE_LOCK_HELD;
      report.holder = read_holder(fd);
      report.error = 0;
    }
    return report;
  }
  // Without the PID the lock holds all the same; only a second bridge's message
  // cannot name this one.
  if (!read_only) write_holder(fd, bridge);
  report.result = LANE_LOCK_TAKEN;
  report.read_only = read_only ? 1 : 0;
  return report;
}

// The keeper ends with the bridge: when it is told to, when the bridge's end of
// the socket closes, and (the parent-death signal, SIGKILL) when the bridge is
// killed. It takes no part in the bridge's terminal, output or signals.
[[noreturn]] void run_keeper(int link, const char* path, const ExchangePaths& paths, pid_t bridge) {
  // A signal meant for the bridge must not drop the lock while the bridge runs on.
  become_helper_process(bridge, "velmorad-lock");
  if (link != KEEPER_LINK_FD) {
    dup2(link, KEEPER_LINK_FD);
    close(link);
  }
  closefrom(KEEPER_LINK_FD + 1);

  const DirectoryLooks looks = look_at_directory(paths);
  int fd = -1;
  KeeperReport report = take_lock(path, bridge, fd);
  report.looks = looks;
  ssize_t sent = write(KEEPER_LINK_FD, &report, sizeof report);
  (void)sent;
  if (report.result == LANE_LOCK_TAKEN) {
    char byte;
    for (;;) {
      const ssize_t got = read(KEEPER_LINK_FD, &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
  }
  // The kernel closes the file, and drops the lock with it.
  _exit(0);
}

// Waits up to `ms` for the keeper's report: false when none came in time (or the
// keeper ended without one: `ended`).
bool read_report(int link, KeeperReport& report, int64_t ms, bool& ended) {
  ended = false;
  const int64_t until = base::ms_clock() + ms;
  std::size_t have = 0;
  char* bytes = reinterpret_cast<char*>(&report);
  while (have < sizeof report) {
    const int64_t left = until - base::ms_clock();
    if (left <= 0) return false;
    struct pollfd p {link, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = read(link, bytes + have, sizeof report - have);
    if (got == 0) {
      ended = true;
      return false;
    }
    if (got > 0) have += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

LaneLockResult lane_lock_take(LaneLock& lock, const ExchangePaths& paths, pid_t& holder,
                              int& error_number, int64_t answer_ms) {
  holder = 0;
  error_number = 0;
  lane_lock_release(lock);
  lock.path = lane_lock_path(paths);
  lock.read_only = false;
  int link[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
    error_number = errno;
    return LANE_LOCK_UNAVAILABLE;
  }
  const pid_t bridge = getpid();
  std::fflush(stdout);  // nothing buffered is written twice
  std::fflush(stderr);
  const pid_t keeper = fork();
  if (keeper < 0) {
    error_number = errno;
    close(link[0]);
    close(link[1]);
    return LANE_LOCK_UNAVAILABLE;
  }
  if (keeper == 0) {
    close(link[0]);
    run_keeper(link[1], lock.path.c_str(), paths, bridge);
  }
  close(link[1]);
  lock.keeper = keeper;
  lock.link = link[0];

  lock.looks = DirectoryLooks{};
  KeeperReport report;
  bool ended = false;
  if (!read_report(lock.link, report, answer_ms, ended)) {
    lane_lock_release(lock);
    if (!ended) return LANE_LOCK_NOT_ANSWERING;
    error_number = ECHILD;
    return LANE_LOCK_UNAVAILABLE;
  }
  lock.looks = report.looks;
  if (report.result == LANE_LOCK_TAKEN) {
    lock.read_only = report.read_only != 0;
    return LANE_LOCK_TAKEN;
  }
  lane_lock_release(lock);
  holder = report.holder;
  error_number = report.error;
  return report.result == LANE_LOCK_HELD ? LANE_LOCK_HELD : LANE_LOCK_UNAVAILABLE;
}

void lane_lock_release(LaneLock& lock) {
  if (lock.link >= 0) shutdown(lock.link, SHUT_RDWR);  // the keeper reads its end
  if (lock.keeper > 0) {
    // Reaped once it has ended, when its lock is gone; a keeper still caught on
    // the share ends by itself once the share answers, and is reaped by whoever
    // inherits it.
    const int64_t until = base::ms_clock() + LANE_LOCK_RELEASE_MS;
    while (waitpid(lock.keeper, nullptr, WNOHANG) == 0 && base::ms_clock() < until) usleep(1000);
  }
  if (lock.link >= 0) close(lock.link);
  lock.link = -1;
  lock.keeper = -1;
}

}  // namespace velmorad::exchange
