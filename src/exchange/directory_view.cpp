#include "exchange/directory_view.h"

#include <sys/stat.h>
#include <unistd.h>

#ifndef VELMORAD_NO_INOTIFY
#include <limits.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>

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

// Every change counts for every name.
void note_all_changed(DirectoryView& view) {
  ++view.changes;
  ++view.answer_changes;
  ++view.request_changes;
}

// The answer's watch goes with the picture that held its name. A watch the kernel
// already dropped fails here harmlessly.
void unfollow(DirectoryView& view) {
#ifndef VELMORAD_NO_INOTIFY
  if (view.fd >= 0 && view.answer_watch >= 0) inotify_rm_watch(view.fd, view.answer_watch);
#endif
  view.answer_watch = -1;
  view.followed_name.clear();
}

void untrust(DirectoryView& view, ViewTrust trust, int error) {
  view.trust = trust;
  view.error = error;
  if (!view.entries.empty()) note_all_changed(view);
  view.entries.clear();
  unfollow(view);
}

#ifndef VELMORAD_NO_INOTIFY
ViewEntry* find_entry(DirectoryView& view, const char* name) {
  for (ViewEntry& entry : view.entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The picture anew from a listing; events queued meanwhile are applied on top by
// the next drain, so whatever changed during the listing ends up right.
void list_into_view(DirectoryView& view) {
  ExchangeListing listing;
  ++view.listings;
  int error = list_exchange_names(view.paths, listing, 0);
  if (error != 0) {
    untrust(view, VIEW_LISTING_FAILED, error);
    return;
  }
  std::vector<ViewEntry> entries;
  for (const std::string& name : listing.names) {
    ViewEntry entry;
    entry.name = name;
    entries.push_back(entry);
  }
  view.entries.swap(entries);
  note_all_changed(view);
  unfollow(view);
  view.trust = VIEW_TRUSTED;
  view.error = 0;
}

#endif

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

#ifndef VELMORAD_NO_INOTIFY
// Every change counts; one to a name the answer may have counts for the answer too.
void note_change(DirectoryView& view, const char* name) {
  ++view.changes;
  if (exchange_name_matches(view.answer_name.c_str(), name)) ++view.answer_changes;
  if (exchange_name_matches(view.request_name.c_str(), name)) ++view.request_changes;
}

void remove_entry(DirectoryView& view, const char* name) {
  auto gone = std::remove_if(view.entries.begin(), view.entries.end(),
                             [&](const ViewEntry& entry) { return entry.name == name; });
  if (gone == view.entries.end()) return;
  view.entries.erase(gone, view.entries.end());
  note_change(view, name);
}

// A name that (now) stands for a new file: created here or renamed into place.
ViewEntry& new_entry(DirectoryView& view, const char* name) {
  ViewEntry* entry = find_entry(view, name);
  if (!entry) {
    view.entries.emplace_back();
    entry = &view.entries.back();
    entry->name = name;
  }
  *entry = ViewEntry{};
  entry->name = name;
  entry->counted = true;
  note_change(view, name);
  return *entry;
}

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

bool regular_file(const DirectoryView& view, ViewEntry& entry) {
  if (entry.kind == ENTRY_UNLOOKED) {
    struct stat st {};
    const std::string path = view.prefix + entry.name;
    // Gone already: its event is on its way, and until then it is no file.
    entry.kind = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ENTRY_REGULAR : ENTRY_OTHER;
  }
  return entry.kind == ENTRY_REGULAR;
}

const ViewEntry* file_entry(DirectoryView& view, ExchangeFile which) {
  // The answer's and the request's own names are kept: they are asked for on every look.
  const std::string held = which == FILE_ANSWER || which == FILE_REQUEST
                               ? std::string()
                               : path_name(exchange_file_path(view.paths, which));
  const std::string& own = which == FILE_ANSWER    ? view.answer_name
                           : which == FILE_REQUEST ? view.request_name
                                                   : held;
  const ViewEntry* found = nullptr;
  for (ViewEntry& entry : view.entries) {
    if (!exchange_name_matches(own.c_str(), entry.name.c_str()) || !regular_file(view, entry)) continue;
    if (entry.name == own) return &entry;  // the own spelling first
    if (!found) found = &entry;
  }
  return found;
}

WriterState writer_state(const ViewEntry& entry) {
  if (!entry.counted) return WRITER_UNKNOWN;  // writers from before the picture are unknown
  if (entry.writing) return WRITER_OPEN;
  return entry.written || entry.renamed_in ? WRITER_DONE : WRITER_UNKNOWN;
}

}  // namespace

const char* view_trust_text(ViewTrust trust) {
  switch (trust) {
    case VIEW_TRUSTED: return "directory events trusted";
    case VIEW_EVENTS_OFF: return "directory events not used";
    case VIEW_REMOTE_FS: return "directory on a network file system";
    case VIEW_NO_INOTIFY: return "no directory events available";
    case VIEW_NO_WATCH: return "directory cannot be watched";
    case VIEW_NO_DIRECTORY: return "directory not found";
    case VIEW_LISTING_FAILED: return "directory cannot be read";
  }
  return "directory events not trusted";
}

ViewTrust view_open(DirectoryView& view, const ExchangePaths& paths, bool events) {
  view_close(view);
  view.paths = paths;
  view.directory = path_directory(paths.wildcard);
  view.pattern = path_name(paths.wildcard);
  view.prefix = path_prefix(paths.wildcard);
  view.answer_name = path_name(paths.answer);
  view.request_name = path_name(paths.request);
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
  view.answer_watch = -1;
  view.followed_name.clear();
  view.entries.clear();
  view.identity = DirectoryIdentity{};
  view.trust = VIEW_EVENTS_OFF;
  view.error = 0;
}

bool view_trusted(const DirectoryView& view) { return view.trust == VIEW_TRUSTED; }

int view_fd(const DirectoryView& view) { return view.fd; }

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

DirectoryIdentity view_check_identity(DirectoryView& view) {
  DirectoryIdentity now;
  if (view.trust == VIEW_REMOTE_FS) {
    // A stat there may wait on the network: not on the caller's thread.
    now.error = EREMOTE;
    return now;
  }
  now = look_directory_identity(view.paths);
  if (view.fd < 0) return now;
  const bool replaced = view.watch >= 0 && !same_directory_identity(view.identity, now);
  // Untrusted for a reason that may have passed (the directory back, a watch to
  // be had again, a listing that failed): tried again at every check.
  const bool regain = !view_trusted(view) && now.error == 0;
  if (replaced || regain) {
    // Another directory at the path now: the old watch and picture are of no use;
    // what happened in between was seen by no event.
    if (replaced) drop_watch(view);
    watch_and_list(view);
  }
  return now;
}

ViewBusy view_busy(DirectoryView& view) {
  ViewBusy out;
  out.known = view_trusted(view);
  if (!out.known) return out;
  for (ViewEntry& entry : view.entries) {
    if (!regular_file(view, entry)) continue;
    out.busy = true;
    out.name = entry.name;
    break;
  }
  return out;
}

ViewAnswer view_answer(DirectoryView& view) { return view_file(view, FILE_ANSWER); }

ViewAnswer view_file(DirectoryView& view, ExchangeFile which) {
  ViewAnswer out;
  out.known = view_trusted(view);
  if (!out.known) return out;
  if (const ViewEntry* entry = file_entry(view, which)) {
    out.present = true;
    out.name = entry->name;
    out.writer = writer_state(*entry);
  }
  return out;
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

std::vector<std::string> view_names(const DirectoryView& view) {
  std::vector<std::string> names;
  for (const ViewEntry& entry : view.entries) names.push_back(entry.name);
  return names;
}

std::vector<std::string> view_regular_names(const DirectoryView& view) {
  std::vector<std::string> names;
  for (const ViewEntry& entry : view.entries) {
    if (entry.kind == ENTRY_REGULAR) names.push_back(entry.name);
  }
  return names;
}

void view_forget(DirectoryView& view, const std::string& name) {
  if (view.followed_name == name) unfollow(view);
  view.entries.erase(std::remove_if(view.entries.begin(), view.entries.end(),
                                    [&](const ViewEntry& entry) { return entry.name == name; }),
                     view.entries.end());
}

}  // namespace velmorad::exchange
