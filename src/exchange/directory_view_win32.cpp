// The view's events on Windows: one overlapped ReadDirectoryChangesW on the
// directory's handle, always under way while the view is trusted, whose event the
// loop waits on. Windows keeps the changes that come between two reads for the
// handle, and says when it could not (an overflow: a read that brings nothing, or
// ERROR_NOTIFY_ENUM_DIR): the directory is listed anew then.
//
// Names made, renamed and deleted keep the picture. Windows reports no close, so a
// file made in place has a writer the view cannot know (as a file on a share
// has); one renamed into place has a writer done with it. Writes come from the
// whole directory, since Windows watches no single file: only those of the answer
// that is followed count.
//
// A drive that Windows calls remote, or a UNC path, reports only this machine's
// changes: the view is not trusted there and holds no handle.
#include <windows.h>

#include <cerrno>
#include <string>

#include "base/win32_calls.h"
#include "exchange/directory_view.h"
#include "exchange/directory_view_parts.h"
#include "exchange/probe.h"

namespace velmorad::exchange {

// Where the system writes the changes of the read under way; it must stay put
// until the read completes or its cancelling has.
struct ViewReading {
  OVERLAPPED overlapped{};
  bool pending = false;
  // A local directory's reads take up to 64 KiB; a change takes 12 bytes and its
  // name, so a few thousand changes fit between two drains.
  alignas(DWORD) unsigned char buffer[64 * 1024];
};

namespace {

// Names made, renamed and deleted; sizes and last writes, for the followed answer.
constexpr DWORD VIEW_FILTER =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// Reads per drain: a flood of changes is taken in portions, the event says the rest.
constexpr int DRAIN_READS_MAX = 32;

HANDLE directory_handle(const DirectoryView& view) { return LongToHandle(view.watch); }
HANDLE event_handle(const DirectoryView& view) { return LongToHandle(view.fd); }

// Starts the next read into the buffer. False with the Win32 code when none could
// be started (the directory gone, the handle broken).
bool start_read(DirectoryView& view, DWORD& code) {
  ViewReading& reading = *view.reading;
  reading.overlapped = OVERLAPPED{};
  reading.overlapped.hEvent = event_handle(view);
  // The call resets the event; it is set again once this read has changes.
  if (!ReadDirectoryChangesW(directory_handle(view), reading.buffer, sizeof reading.buffer, FALSE,
                             VIEW_FILTER, nullptr, &reading.overlapped, nullptr)) {
    code = GetLastError();
    return false;
  }
  reading.pending = true;
  return true;
}

}  // namespace

// The read under way cancelled, and waited for: only then may its buffer go.
void drop_watch(DirectoryView& view) {
  if (view.watch == -1) return;
  const HANDLE directory = directory_handle(view);
  if (view.reading && view.reading->pending) {
    CancelIoEx(directory, &view.reading->overlapped);
    DWORD bytes = 0;
    GetOverlappedResult(directory, &view.reading->overlapped, &bytes, TRUE);
    view.reading->pending = false;
  }
  CloseHandle(directory);
  view.watch = -1;
}

namespace {

// The event and the buffer go with the view's last watch.
void close_events(DirectoryView& view) {
  drop_watch(view);
  if (view.fd != -1) CloseHandle(event_handle(view));
  view.fd = -1;
  delete view.reading;
  view.reading = nullptr;
}

ViewTrust trust_after(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY
             ? VIEW_NO_DIRECTORY
             : VIEW_NO_WATCH;
}

}  // namespace

// Watches the directory its path names now and lists it; the read is under way
// before the listing, so nothing made during the listing is missed.
void watch_and_list(DirectoryView& view) {
  const DirectoryIdentity identity = look_directory_identity(view.paths);
  if (identity.error != 0) {
    drop_watch(view);
    untrust(view, VIEW_NO_DIRECTORY, identity.error);
    return;
  }
  if (directory_is_remote(view.directory)) {
    // Nothing to be learnt from events here: no handle for the loop to wait on.
    close_events(view);
    untrust(view, VIEW_REMOTE_FS, 0);
    return;
  }
  drop_watch(view);
  const HANDLE directory =
      CreateFileW(base::wide_directory(view.directory).c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    untrust(view, trust_after(code), base::errno_from_win32(code));
    return;
  }
  view.watch = HandleToLong(directory);
  DWORD code = ERROR_SUCCESS;
  if (!start_read(view, code)) {
    drop_watch(view);
    untrust(view, trust_after(code), base::errno_from_win32(code));
    return;
  }
  view.identity = identity;
  list_into_view(view);
}

namespace {

std::string name_of(const FILE_NOTIFY_INFORMATION& change) {
  return base::utf8_from_wide(
      std::wstring(change.FileName, change.FileNameLength / sizeof(wchar_t)));
}

void take_change(DirectoryView& view, DWORD action, const std::string& name) {
  // Names in folders below (none are watched: the read is not recursive), hidden
  // names where the exchange names are not hidden, and other names are left out.
  if (name.empty() || name.find('\\') != std::string::npos ||
      (name[0] == '.' && view.pattern[0] != '.') ||
      !exchange_name_matches(view.pattern.c_str(), name.c_str())) {
    return;
  }
  switch (action) {
    case FILE_ACTION_REMOVED:
    case FILE_ACTION_RENAMED_OLD_NAME:
      if (view.followed_name == name) unfollow(view);
      remove_entry(view, name.c_str());
      break;
    case FILE_ACTION_ADDED:
      // Made in place: whether its writer is done, no close will tell.
      new_entry(view, name.c_str());
      break;
    case FILE_ACTION_RENAMED_NEW_NAME:
      if (view.followed_name == name) unfollow(view);  // another file by that name now
      new_entry(view, name.c_str()).renamed_in = true;
      break;
    case FILE_ACTION_MODIFIED:
      if (view.followed_name == name) {
        ++view.changes;
        ++view.answer_changes;  // written to: its line may be whole now
      }
      break;
    default:
      break;
  }
}

// The changes of one completed read, `bytes` of the buffer.
void take_changes(DirectoryView& view, DWORD bytes) {
  const unsigned char* at = view.reading->buffer;
  const unsigned char* end = at + bytes;
  for (;;) {
    if (end - at < static_cast<std::ptrdiff_t>(sizeof(FILE_NOTIFY_INFORMATION))) return;
    const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
    take_change(view, change->Action, name_of(*change));
    if (change->NextEntryOffset == 0) return;
    at += change->NextEntryOffset;
  }
}

}  // namespace

void unfollow(DirectoryView& view) {
  view.answer_watch = -1;
  view.followed_name.clear();
}

EntryKind look_entry_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(base::wide_from_utf8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ENTRY_OTHER;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0
             ? ENTRY_REGULAR
             : ENTRY_OTHER;
}

bool events_trail_changes() { return true; }

bool answer_read_checks_type() { return false; }

// Windows has no EREMOTE.
int remote_check_error() { return ENOSYS; }

ViewTrust view_open(DirectoryView& view, const ExchangePaths& paths, bool events) {
  view_close(view);
  take_paths(view, paths);
  if (!events) {
    untrust(view, VIEW_EVENTS_OFF, 0);
    return view.trust;
  }
  // Manual reset: it stays set until the next read starts, however often the
  // loop looks at it.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    untrust(view, VIEW_NO_INOTIFY, base::errno_from_win32(GetLastError()));
    return view.trust;
  }
  view.fd = HandleToLong(event);
  view.reading = new ViewReading;
  watch_and_list(view);
  return view.trust;
}

void view_close(DirectoryView& view) {
  close_events(view);
  view.backlog = false;
  forget_picture(view);
}

int view_fd(const DirectoryView& view) { return view.fd; }

intptr_t view_wait_handle(const DirectoryView& view) {
  return view.fd == -1 ? -1 : reinterpret_cast<intptr_t>(event_handle(view));
}

bool view_drain(DirectoryView& view) {
  if (view.fd == -1 || view.watch == -1 || !view.reading) return false;
  const uint64_t before = view.changes;
  bool relist = false;
  view.backlog = true;  // until a read shows nothing more has come
  for (int reads = 0; reads < DRAIN_READS_MAX; ++reads) {
    DWORD bytes = 0;
    DWORD code = ERROR_SUCCESS;
    if (!GetOverlappedResult(directory_handle(view), &view.reading->overlapped, &bytes, FALSE)) {
      code = GetLastError();
      if (code == ERROR_IO_INCOMPLETE) {
        view.backlog = false;
        break;
      }
    }
    view.reading->pending = false;
    if (code == ERROR_SUCCESS && bytes > 0) {
      take_changes(view, bytes);  // before the next read fills the buffer again
    } else if (code == ERROR_SUCCESS || code == ERROR_NOTIFY_ENUM_DIR) {
      relist = true;  // more changes than the buffer held: look at everything again
    } else {
      // The directory removed under its handle, or the handle broken: its path is
      // looked up again at the next check.
      drop_watch(view);
      untrust(view, trust_after(code), base::errno_from_win32(code));
      view.backlog = false;
      return view.changes != before;
    }
    if (!start_read(view, code)) {
      drop_watch(view);
      untrust(view, trust_after(code), base::errno_from_win32(code));
      view.backlog = false;
      return view.changes != before;
    }
  }
  if (relist) list_into_view(view);
  return view.changes != before;
}

bool view_follow_answer(DirectoryView& view, const std::string& name) {
  if (name == view.followed_name) return !name.empty();
  unfollow(view);
  if (name.empty() || !view_trusted(view) || !find_entry(view, name.c_str())) return false;
  // The directory's read reports the writes already; from now on this name's count.
  view.followed_name = name;
  return true;
}

}  // namespace velmorad::exchange
