#include "exchange/directory_view.h"

#include <sys/stat.h>
#include <unistd.h>

#ifndef VELMORAD_NO_INOTIFY
#include <limits.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>

#include "exchange/directory_view_parts.h"

namespace velmorad::exchange {

namespace {

#ifndef VELMORAD_NO_INOTIFY
// Creation, renames and deletion keep the names; a creation and the close after
// writing tell whether the writer is still at an answer. Opens and closes without
// writing are left out: they cannot tell a reader from a writer, and every reader
// of every exchange file (the authorizer at the request, the bridge at the answer)
// would wake the loop for nothing. The self events and IN_IGNORED/IN_UNMOUNT
// (always sent) say the watch is lost.
constexpr uint32_t VIEW_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                               IN_EXCL_UNLINK;
// The answer's own watch, while it is followed: writes, and nothing else, since
// the directory's watch reports the rest. IN_IGNORED (always sent) says it is gone.
constexpr uint32_t FOLLOW_MASK = IN_MODIFY | IN_DONT_FOLLOW;
// Reads per drain: a flood of events is taken in portions, poll reports the rest.
constexpr int DRAIN_READS_MAX = 32;
#endif

}  // namespace

// The answer's watch goes with the picture that held its name. A watch the kernel
// already dropped fails here harmlessly.
void unfollow(DirectoryView& view) {
#ifndef VELMORAD_NO_INOTIFY
  if (view.fd >= 0 && view.answer_watch >= 0) inotify_rm_watch(view.fd, view.answer_watch);
#endif
  view.answer_watch = -1;
  view.followed_name.clear();
}

EntryKind look_entry_kind(const std::string& path) {
  struct stat st {};
  // Gone already: its event is on its way, and until then it is no file.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ENTRY_REGULAR : ENTRY_OTHER;
}

bool events_trail_changes() { return false; }

bool answer_read_checks_type() { return true; }

int remote_check_error() { return EREMOTE; }

void drop_watch(DirectoryView& view) {
#ifndef VELMORAD_NO_INOTIFY
  // A watch the kernel already dropped fails here harmlessly.
  if (view.fd >= 0 && view.watch >= 0) inotify_rm_watch(view.fd, view.watch);
#endif
  view.watch = -1;
}

// Watches the directory its path names now and lists it; the watch comes first,
// so nothing made during the listing is missed.
void watch_and_list(DirectoryView& view) {
#ifndef VELMORAD_NO_INOTIFY
  DirectoryIdentity identity = look_directory_identity(view.paths, true);
  if (identity.error != 0) {
    drop_watch(view);
    untrust(view, VIEW_NO_DIRECTORY, identity.error);
    return;
  }
  if (!file_system_reports_changes(identity.fs_type)) {
    // Nothing to be learnt from events here: no descriptor for the loop to poll.
    close(view.fd);
    view.fd = -1;
    view.watch = -1;
    untrust(view, VIEW_REMOTE_FS, 0);
    return;
  }
  int wd = inotify_add_watch(view.fd, view.directory.c_str(), VIEW_MASK);
  if (wd < 0) {
    int error = errno;
    drop_watch(view);
    untrust(view, error == ENOENT || error == ENOTDIR ? VIEW_NO_DIRECTORY : VIEW_NO_WATCH, error);
    return;
  }
  if (view.watch >= 0 && view.watch != wd) inotify_rm_watch(view.fd, view.watch);
  view.watch = wd;
  view.identity = identity;
  list_into_view(view);
#else
  untrust(view, VIEW_EVENTS_OFF, 0);
#endif
}

namespace {

#ifndef VELMORAD_NO_INOTIFY
// Returns true when the view must watch and list anew.
bool take_event(DirectoryView& view, const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) return true;
  if (event.wd == view.answer_watch && view.answer_watch >= 0) {
    if (event.mask & IN_IGNORED) {
      view.answer_watch = -1;  // the file is gone; its deletion came by the directory
      view.followed_name.clear();
    } else if (event.mask & IN_MODIFY) {
      ++view.changes;
      ++view.answer_changes;  // written to: its line may be whole now
    }
    return false;
  }
  if (event.wd != view.watch || view.watch < 0) return false;  // an earlier watch's leftovers
  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
    // Removed, renamed away (the watch would follow it elsewhere), replaced or
    // unmounted: the path is looked up again.
    drop_watch(view);
    return true;
  }
  // Hidden names count only where the exchange names are hidden themselves.
  if (event.len == 0 || (event.name[0] == '.' && view.pattern[0] != '.') ||
      (event.mask & IN_ISDIR)) {
    return false;
  }
  if (!exchange_name_matches(view.pattern.c_str(), event.name)) return false;

  if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
    if (view.followed_name == event.name) unfollow(view);
    remove_entry(view, event.name);
  } else if (event.mask & IN_CREATE) {
    new_entry(view, event.name).writing = true;
  } else if (event.mask & IN_MOVED_TO) {
    if (view.followed_name == event.name) unfollow(view);  // another file by that name now
    new_entry(view, event.name).renamed_in = true;
  } else if (ViewEntry* entry = find_entry(view, event.name)) {
    if (event.mask & IN_CLOSE_WRITE) {
      entry->writing = false;
      entry->written = true;
      note_change(view, event.name);  // a writer done: worth a look at once
    }
  }
  return false;
}
#endif

}  // namespace

ViewTrust view_open(DirectoryView& view, const ExchangePaths& paths, bool events) {
  view_close(view);
  take_paths(view, paths);
#ifndef VELMORAD_NO_INOTIFY
  if (!events) {
    untrust(view, VIEW_EVENTS_OFF, 0);
    return view.trust;
  }
  view.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (view.fd < 0) {
    untrust(view, VIEW_NO_INOTIFY, errno);
    return view.trust;
  }
  watch_and_list(view);
#else
  (void)events;
  untrust(view, VIEW_EVENTS_OFF, 0);
#endif
  return view.trust;
}

void view_close(DirectoryView& view) {
  if (view.fd >= 0) close(view.fd);  // drops the watch with it
  view.fd = -1;
  view.backlog = false;
  view.watch = -1;
  forget_picture(view);
}

int view_fd(const DirectoryView& view) { return view.fd; }

intptr_t view_wait_handle(const DirectoryView& view) { return view.fd; }

bool view_drain(DirectoryView& view) {
#ifndef VELMORAD_NO_INOTIFY
  if (view.fd < 0) return false;
  const uint64_t before = view.changes;
  bool relist = false;
  view.backlog = true;  // until a read shows the queue empty
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (int reads = 0; reads < DRAIN_READS_MAX; ++reads) {
    ssize_t got = read(view.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      view.backlog = false;
      break;
    }
    if (got <= 0) {
      // Broken: polling it could only spin. Looks take over for good.
      int error = got < 0 ? errno : EIO;
      close(view.fd);
      view.fd = -1;
      view.watch = -1;
      view.backlog = false;
      untrust(view, VIEW_NO_INOTIFY, error);
      return view.changes != before;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      relist = take_event(view, *event) || relist;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // Room left for the largest event: the queue was empty when it was read, and
    // one more read would only say so.
    if (sizeof buffer - static_cast<std::size_t>(got) >= sizeof(inotify_event) + NAME_MAX + 1) {
      view.backlog = false;
      break;
    }
  }
  if (relist) watch_and_list(view);
  return view.changes != before;
#else
  (void)view;
  return false;
#endif
}

bool view_follow_answer(DirectoryView& view, const std::string& name) {
  if (name == view.followed_name && (name.empty() || view.answer_watch >= 0)) return !name.empty();
  unfollow(view);
  if (name.empty() || !view_trusted(view)) return false;
#ifndef VELMORAD_NO_INOTIFY
  const std::string path = view.prefix + name;
  const int wd = inotify_add_watch(view.fd, path.c_str(), FOLLOW_MASK);
  // Without a watch (none left, the file gone) the answer is left to its settle time.
  if (wd < 0) return false;
  view.answer_watch = wd;
  view.followed_name = name;
  return true;
#else
  return false;
#endif
}

}  // namespace velmorad::exchange
