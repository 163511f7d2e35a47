#include "exchange/watch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#ifndef VELMORAD_NO_INOTIFY
#include <limits.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>

#include "base/clock.h"

namespace velmorad::exchange {

namespace {

#ifndef VELMORAD_NO_INOTIFY
// IN_CREATE counts a file for the busy test as soon as it exists; IN_CLOSE_WRITE and
// IN_MOVED_TO catch a file written in place or renamed in; IN_DELETE and
// IN_MOVED_FROM take names away. The self events say the directory itself is gone.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
#endif

bool hidden_name(const char* name) { return name[0] == '.'; }

bool same_times(const DirectoryStamp& a, const DirectoryStamp& b) {
  return a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec &&
         a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

bool same_directory(const DirectoryStamp& a, const DirectoryStamp& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

DirectoryStamp stamp_of(const struct stat& st) {
  DirectoryStamp stamp;
  stamp.known = true;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return stamp;
}

// 0, or the errno of the failed stat; a path that is not a directory is ENOTDIR.
int stat_directory(const std::string& directory, DirectoryStamp& stamp) {
  struct stat st {};
  if (stat(directory.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  stamp = stamp_of(st);
  return 0;
}

// The kernel stamps a directory from its coarse clock, which moves in ticks of up
// to 10 ms: a change made in the same tick as the one before leaves the times as
// they were. A scan is a sure base for comparing times only once the directory's
// times are older than that; until then each look scans again. Times far in the
// future (another machine's clock, a clock set back) are left to the full scan.
constexpr int64_t COARSE_CLOCK_MARGIN_NS = 50 * 1000 * 1000;
constexpr int64_t FUTURE_TIMES_LIMIT_NS = 1000 * 1000 * 1000;

bool times_too_recent(const DirectoryStamp& stamp, const timespec& scan_started) {
  if (!stamp.known) return true;
  int64_t started = static_cast<int64_t>(scan_started.tv_sec) * 1000000000 + scan_started.tv_nsec;
  int64_t mtime = stamp.mtime_sec * 1000000000 + stamp.mtime_nsec;
  int64_t ctime = stamp.ctime_sec * 1000000000 + stamp.ctime_nsec;
  int64_t age = started - std::max(mtime, ctime);
  return age < COARSE_CLOCK_MARGIN_NS && age > -FUTURE_TIMES_LIMIT_NS;
}

int64_t full_scan_interval(const ExchangeWatch& watch) {
  return watch.network ? NETWORK_FULL_SCAN_MS : DIRECTORY_FULL_SCAN_MS;
}

void note_change(ExchangeWatch& watch, int64_t now_ms) {
  if (watch.unseen_change_ms < 0) watch.unseen_change_ms = now_ms;
}

#ifndef VELMORAD_NO_INOTIFY
void add_entry(ExchangeWatch& watch, const char* name, int64_t now_ms) {
  if (std::find(watch.entries.begin(), watch.entries.end(), name) == watch.entries.end()) {
    watch.entries.emplace_back(name);
    note_change(watch, now_ms);
  }
}

void remember_writer(ExchangeWatch& watch, const char* name) {
  auto& open = watch.open_for_writing;
  if (std::find(open.begin(), open.end(), name) == open.end()) open.emplace_back(name);
}

// The writer is done: the next pass looks at the file at once.
void forget_writer(ExchangeWatch& watch, const char* name, int64_t now_ms) {
  auto& open = watch.open_for_writing;
  auto gone = std::remove(open.begin(), open.end(), name);
  if (gone == open.end()) return;
  open.erase(gone, open.end());
  note_change(watch, now_ms);
}

void remove_entry(ExchangeWatch& watch, const char* name, int64_t now_ms) {
  auto gone = std::remove(watch.entries.begin(), watch.entries.end(), name);
  if (gone == watch.entries.end()) return;
  watch.entries.erase(gone, watch.entries.end());
  note_change(watch, now_ms);
}
#endif

// The first point of the timed looks' grid after `now_ms`. The grid keeps its
// step whatever passes come in between, so an answer waits half a step on average.
int64_t next_grid_point(int64_t previous_due, int64_t step, int64_t now_ms) {
  if (previous_due > now_ms) return previous_due;
  int64_t steps = (now_ms - previous_due) / step + 1;
  return previous_due + steps * step;
}

// The directory is gone or is another one now: nothing of it is known any more.
void forget_directory(ExchangeWatch& watch, int64_t now_ms) {
#ifndef VELMORAD_NO_INOTIFY
  // A watch that the kernel already dropped fails here harmlessly.
  if (watch.fd >= 0 && watch.watch >= 0) inotify_rm_watch(watch.fd, watch.watch);
#endif
  watch.watch = -1;
  if (!watch.entries.empty()) note_change(watch, now_ms);
  watch.entries.clear();
  watch.open_for_writing.clear();
  watch.stamp = DirectoryStamp{};
  watch.scan_needed = true;
  watch.recheck = false;
}

void add_watch(ExchangeWatch& watch) {
#ifndef VELMORAD_NO_INOTIFY
  if (watch.fd < 0) return;
  int wd = inotify_add_watch(watch.fd, watch.directory.c_str(), WATCH_MASK);
  // Not there yet, no watches left (ENOSPC), no permission: the timed look carries
  // on and tries again at the next one.
  if (wd < 0) return;
  if (watch.watch >= 0 && watch.watch != wd) inotify_rm_watch(watch.fd, watch.watch);
  watch.watch = wd;
  // Whatever happened before the watch existed is not in any event.
  watch.scan_needed = true;
#else
  (void)watch;
#endif
}

// Reads the directory's matching names anew. False when it cannot be read; the
// entries then stay as they were, since each use confirms its name with lstat.
bool scan_directory(ExchangeWatch& watch, int64_t now_ms) {
  DIR* dir = opendir(watch.directory.c_str());
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) forget_directory(watch, now_ms);
    return false;
  }
  // The times are taken before the names, so a change made during the reading shows
  // as new times at the next look.
  struct stat st {};
  timespec started {};
  clock_gettime(CLOCK_REALTIME, &started);
  if (fstat(dirfd(dir), &st) == 0) watch.stamp = stamp_of(st);
  watch.recheck = times_too_recent(watch.stamp, started);
  struct statfs fs {};
  if (fstatfs(dirfd(dir), &fs) == 0) watch.network = network_file_system(static_cast<int64_t>(fs.f_type));

  std::vector<std::string> entries;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (hidden_name(entry->d_name) || entry->d_type == DT_DIR) continue;
    if (!exchange_name_matches(watch.pattern.c_str(), entry->d_name)) continue;
    entries.emplace_back(entry->d_name);
  }
  bool ok = errno == 0;
  closedir(dir);
  if (!ok) return false;  // a share that failed half-way: try again at the next look
  if (entries != watch.entries) note_change(watch, now_ms);
  watch.entries.swap(entries);
  auto& open = watch.open_for_writing;
  open.erase(std::remove_if(open.begin(), open.end(),
                            [&](const std::string& name) {
                              return std::find(watch.entries.begin(), watch.entries.end(),
                                               name) == watch.entries.end();
                            }),
             open.end());
  watch.scan_needed = false;
  watch.next_full_scan_ms = now_ms + full_scan_interval(watch);
  ++watch.scan_count;
  return true;
}

// One look at the directory: is it (still) there, is it the same one, did its times
// change. It is scanned only when something says its entries may differ, so a look
// at an unchanged directory is one stat whatever it holds.
void look_at_directory(ExchangeWatch& watch, int64_t now_ms) {
  watch.next_look_ms = next_grid_point(watch.next_look_ms, watch.look_step_ms, now_ms);
  watch.next_safety_look_ms = now_ms + DIRECTORY_SAFETY_LOOK_MS;
  bool full = now_ms >= watch.next_full_scan_ms;
  // Moved on here as well, so a scan that fails does not bring one at every look.
  if (full) watch.next_full_scan_ms = now_ms + full_scan_interval(watch);

  DirectoryStamp current;
  int error = stat_directory(watch.directory, current);
  if (error == ENOENT || error == ENOTDIR) {
    forget_directory(watch, now_ms);  // looks go on until it is back
    return;
  }
  if (error != 0) return;  // EACCES, EIO, a share gone away: passing

  bool replaced = watch.stamp.known && !same_directory(watch.stamp, current);
  if (replaced) forget_directory(watch, now_ms);
  if (watch.fd >= 0 && watch.watch < 0) add_watch(watch);

  bool changed = !watch.stamp.known || !same_times(watch.stamp, current);
  bool recheck = watch.recheck && !exchange_watch_events_trusted(watch);
  if (!(watch.scan_needed || changed || recheck || full)) return;
  scan_directory(watch, now_ms);
}

#ifndef VELMORAD_NO_INOTIFY
void take_event(ExchangeWatch& watch, const inotify_event& event, int64_t now_ms) {
  if (event.mask & IN_Q_OVERFLOW) {
    exchange_watch_events_lost(watch, now_ms);
    return;
  }
  if (event.wd != watch.watch || watch.watch < 0) return;  // an earlier watch's leftovers
  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
    // Removed, renamed away (the watch would follow it elsewhere), replaced by a
    // rename over it, or unmounted: look for the directory by its path at once.
    forget_directory(watch, now_ms);
    watch.next_look_ms = now_ms;
    return;
  }
  if (event.len == 0 || hidden_name(event.name)) return;
  if (!exchange_name_matches(watch.pattern.c_str(), event.name)) return;
  if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
    remove_entry(watch, event.name, now_ms);
    forget_writer(watch, event.name, now_ms);
  } else if (!(event.mask & IN_ISDIR)) {
    add_entry(watch, event.name, now_ms);
    if (event.mask & IN_CREATE) {
      remember_writer(watch, event.name);
    } else if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
      forget_writer(watch, event.name, now_ms);
    }
  }
}
#endif

}  // namespace

bool network_file_system(int64_t fs_type) {
  switch (static_cast<uint32_t>(fs_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE (sshfs and other remote file systems)
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // CEPH
    case 0x5346414Fu:  // AFS
    case 0x6B414653u:  // kAFS
    case 0x73757245u:  // CODA
    case 0x0000564Cu:  // NCP
    case 0x19830326u:  // OrangeFS
    case 0x0BD00BD0u:  // Lustre
    case 0x47504653u:  // GPFS
    case 0x01161970u:  // GFS2
    case 0x7461636Fu:  // OCFS2
      return true;
    default:
      return false;
  }
}

void exchange_watch_open(ExchangeWatch& watch, const ExchangePaths& paths) {
  exchange_watch_close(watch);
  watch.directory = path_directory(paths.wildcard);
  watch.pattern = path_name(paths.wildcard);
  watch.network = false;
  watch.stamp = DirectoryStamp{};
  watch.scan_needed = true;
  watch.recheck = false;
  watch.settle_due_ms = -1;
  watch.unseen_change_ms = -1;
  watch.look_step_ms = DIRECTORY_LOOK_INTERVAL_MS;
  int64_t now = base::ms_clock();
  watch.next_look_ms = now;
  watch.next_safety_look_ms = now;
  watch.next_full_scan_ms = now;
#ifndef VELMORAD_NO_INOTIFY
  // Without inotify (no instances left, a kernel without it) the timed look does it all.
  if (!watch.looks_only) watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#endif
  look_at_directory(watch, now);
}

void exchange_watch_close(ExchangeWatch& watch) {
  if (watch.fd >= 0) close(watch.fd);  // drops the watch with it
  watch.fd = -1;
  watch.watch = -1;
  watch.entries.clear();
  watch.open_for_writing.clear();
  watch.stamp = DirectoryStamp{};
  watch.scan_needed = true;
}

int exchange_watch_fd(const ExchangeWatch& watch) { return watch.fd; }

bool exchange_watch_events_trusted(const ExchangeWatch& watch) {
  return watch.fd >= 0 && watch.watch >= 0 && !watch.network && !watch.looks_only;
}

void exchange_watch_events_lost(ExchangeWatch& watch, int64_t now_ms) {
  watch.scan_needed = true;
  watch.next_look_ms = now_ms;
}

void exchange_watch_drain(ExchangeWatch& watch, int64_t now_ms) {
#ifndef VELMORAD_NO_INOTIFY
  if (watch.fd < 0) return;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  // One read per wake: a flood of events (thousands of files made at once) is taken
  // in portions, so a pass is never held up for long; poll reports the rest.
  for (;;) {
    ssize_t got = read(watch.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      // The descriptor is broken: polling it could only spin. Timed looks take over.
      close(watch.fd);
      watch.fd = -1;
      watch.watch = -1;
      exchange_watch_events_lost(watch, now_ms);
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      take_event(watch, *event, now_ms);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return;
  }
#else
  (void)watch;
  (void)now_ms;
#endif
}

void exchange_watch_refresh(ExchangeWatch& watch, int64_t now_ms) {
  // The events are the loop's to read, once per wake. Without events every pass looks (one stat while nothing changes); the deadline
  // brings a pass at least every DIRECTORY_LOOK_INTERVAL_MS. With events only the
  // safety look is left.
  bool due = !exchange_watch_events_trusted(watch) || watch.scan_needed ||
             now_ms >= watch.next_safety_look_ms;
  if (due) look_at_directory(watch, now_ms);
}

void exchange_watch_sync(ExchangeWatch& watch, int64_t now_ms) {
  if (!exchange_watch_events_trusted(watch) || watch.scan_needed) {
    look_at_directory(watch, now_ms);
  }
}

void exchange_watch_looked(ExchangeWatch& watch, int64_t now_ms, int64_t due_ms) {
  watch.settle_due_ms = due_ms > now_ms ? due_ms : -1;
  watch.unseen_change_ms = -1;
}

void exchange_watch_expect_answer(ExchangeWatch& watch, bool awaited, int64_t now_ms) {
  int64_t step = awaited ? ANSWER_AWAITED_LOOK_MS : DIRECTORY_LOOK_INTERVAL_MS;
  if (step == watch.look_step_ms) return;
  watch.look_step_ms = step;
  // A shorter step takes effect at once; a longer one from the look already due.
  if (watch.next_look_ms > now_ms + step) watch.next_look_ms = now_ms + step;
}

int64_t exchange_watch_deadline(const ExchangeWatch& watch) {
  int64_t due = watch.next_safety_look_ms;
  if (!exchange_watch_events_trusted(watch) || watch.scan_needed) due = watch.next_look_ms;
  if (watch.settle_due_ms >= 0) due = std::min(due, watch.settle_due_ms);
  if (watch.unseen_change_ms >= 0) due = std::min(due, watch.unseen_change_ms);
  return due;
}

bool watched_entry_open_for_writing(const ExchangeWatch& watch, const std::string& path) {
  const std::string name = path_name(path.c_str());
  const auto& open = watch.open_for_writing;
  return std::find(open.begin(), open.end(), name) != open.end();
}

ExchangeEntryKind find_watched_entry(const ExchangeWatch& watch, const char* path,
                                     std::string& found) {
  found.clear();
  if (path_directory(path) != watch.directory) return find_exchange_entry(path, found);
  std::string pattern = path_name(path);
  std::string prefix = path_prefix(path);
  ExchangeEntryKind kind = ENTRY_NONE;
  for (const std::string& name : watch.entries) {
    if (!exchange_name_matches(pattern.c_str(), name.c_str())) continue;
    std::string candidate = prefix + name;
    struct stat st {};
    if (lstat(candidate.c_str(), &st) != 0) continue;  // gone since the event or the scan
    if (S_ISREG(st.st_mode)) {
      found = candidate;
      return ENTRY_REGULAR;
    }
    // A directory is never an exchange file; a link, FIFO or device in a file's
    // place is remembered in case no regular file turns up.
    if (!S_ISDIR(st.st_mode) && kind == ENTRY_NONE) {
      kind = ENTRY_OTHER;
      found = candidate;
    }
  }
  return kind;
}

std::vector<std::string> watched_candidates(const ExchangeWatch& watch, const char* path) {
  std::vector<std::string> candidates;
  if (path_directory(path) != watch.directory) {
    std::string found;
    if (find_exchange_entry(path, found) != ENTRY_NONE) candidates.push_back(found);
    return candidates;
  }
  const std::string pattern = path_name(path);
  const std::string prefix = path_prefix(path);
  for (const std::string& name : watch.entries) {
    if (exchange_name_matches(pattern.c_str(), name.c_str())) candidates.push_back(prefix + name);
  }
  return candidates;
}

bool watched_path_exists(const ExchangeWatch& watch, const char* path) {
  std::string found;
  return find_watched_entry(watch, path, found) == ENTRY_REGULAR;
}

}  // namespace velmorad::exchange
