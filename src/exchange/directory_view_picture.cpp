// The view's picture of the directory, whatever its events come from: the entries
// kept, what each change moves, and the answers read off the picture. The events
// themselves are directory_view.cpp's (inotify) and directory_view_win32.cpp's
// (ReadDirectoryChangesW).
#include <algorithm>
#include <string>
#include <vector>

#include "exchange/directory_view.h"
#include "exchange/directory_view_parts.h"

namespace velmorad::exchange {

void take_paths(DirectoryView& view, const ExchangePaths& paths) {
  view.paths = paths;
  view.directory = path_directory(paths.wildcard);
  view.pattern = path_name(paths.wildcard);
  view.prefix = path_prefix(paths.wildcard);
  view.answer_name = path_name(paths.answer);
  view.request_name = path_name(paths.request);
}

// Every change counts for every name.
void note_all_changed(DirectoryView& view) {
  ++view.changes;
  ++view.answer_changes;
  ++view.request_changes;
}

void untrust(DirectoryView& view, ViewTrust trust, int error) {
  view.trust = trust;
  view.error = error;
  if (!view.entries.empty()) note_all_changed(view);
  view.entries.clear();
  unfollow(view);
}

void forget_picture(DirectoryView& view) {
  view.answer_watch = -1;
  view.followed_name.clear();
  view.entries.clear();
  view.identity = DirectoryIdentity{};
  view.trust = VIEW_EVENTS_OFF;
  view.error = 0;
}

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

namespace {

bool regular_file(const DirectoryView& view, ViewEntry& entry) {
  if (entry.kind == ENTRY_UNLOOKED) entry.kind = look_entry_kind(view.prefix + entry.name);
  return entry.kind == ENTRY_REGULAR;
}

const ViewEntry* file_entry(DirectoryView& view, ExchangeFile which, bool read_decides) {
  // The answer's and the request's own names are kept: they are asked for on every look.
  const std::string held = which == FILE_ANSWER || which == FILE_REQUEST
                               ? std::string()
                               : path_name(exchange_file_path(view.paths, which));
  const std::string& own = which == FILE_ANSWER    ? view.answer_name
                           : which == FILE_REQUEST ? view.request_name
                                                   : held;
  const ViewEntry* found = nullptr;
  for (ViewEntry& entry : view.entries) {
    if (!exchange_name_matches(own.c_str(), entry.name.c_str())) continue;
    if (!(read_decides && entry.kind == ENTRY_UNLOOKED) && !regular_file(view, entry)) continue;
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

bool view_trusted(const DirectoryView& view) { return view.trust == VIEW_TRUSTED; }

ViewBusy view_busy(DirectoryView& view) {
  ViewBusy out;
  out.known = view_trusted(view);
  if (!out.known) return out;
  for (ViewEntry& entry : view.entries) {
    if (!regular_file(view, entry)) continue;
    // Where a change's event comes a moment after the change, a file the picture
    // still holds may be gone already - the bridge's own deletion of the answer
    // just before this "RDY": looked at once more before it makes the reply BUSY.
    if (events_trail_changes() &&
        look_entry_kind(view.prefix + entry.name) != ENTRY_REGULAR) {
      continue;
    }
    out.busy = true;
    out.name = entry.name;
    break;
  }
  return out;
}

ViewAnswer view_answer(DirectoryView& view) { return view_file(view, FILE_ANSWER); }

ViewAnswer view_answer_to_read(DirectoryView& view) {
  return view_file(view, FILE_ANSWER, answer_read_checks_type());
}

ViewAnswer view_file(DirectoryView& view, ExchangeFile which, bool read_decides) {
  ViewAnswer out;
  out.known = view_trusted(view);
  if (!out.known) return out;
  if (const ViewEntry* entry = file_entry(view, which, read_decides)) {
    out.present = true;
    out.name = entry->name;
    out.writer = writer_state(*entry);
  }
  return out;
}

void view_answer_read(DirectoryView& view, const std::string& name, bool regular) {
  if (ViewEntry* entry = find_entry(view, name.c_str())) entry->kind = regular ? ENTRY_REGULAR : ENTRY_OTHER;
}

DirectoryIdentity view_check_identity(DirectoryView& view) {
  DirectoryIdentity now;
  if (view.trust == VIEW_REMOTE_FS) {
    // A look there may wait on the network: not on the caller's thread.
    now.error = remote_check_error();
    return now;
  }
  now = look_directory_identity(view.paths);
  if (view.fd == -1) return now;
  const bool replaced = view.watch != -1 && !same_directory_identity(view.identity, now);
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
