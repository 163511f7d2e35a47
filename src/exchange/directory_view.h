// The transaction directory as its events picture it: inotify's on Linux
// (directory_view.cpp), ReadDirectoryChangesW's on Windows (directory_view_win32.cpp).
//
// On a local file system every change, whoever makes it, comes as an event: the
// picture then answers the busy check and the answer's presence without a single
// system call, and knows when an answer's writer is done with it. Its cost does
// not grow with the directory: only exchange names are kept, and the directory is
// listed only at the start, after the event queue overflowed, after the watch was
// lost, or when the directory turned out to be another one. There are no timed
// scans.
//
// Where events cannot be trusted (a network or FUSE file system, which reports
// only this machine's changes; no inotify; no watch to be had; the directory
// missing) the view says so, keeps no picture and makes no system calls at all,
// and the caller looks for itself (looks.h) at the pace set out there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/looks.h"
#include "exchange/paths.h"

namespace velmorad::exchange {

enum ViewTrust {
  VIEW_TRUSTED = 0,
  VIEW_EVENTS_OFF = 1,     // asked to do without events, or built without inotify
  VIEW_REMOTE_FS = 2,      // changes made elsewhere are never reported here
  VIEW_NO_INOTIFY = 3,     // no inotify instance (or it broke)
  VIEW_NO_WATCH = 4,       // the directory could not be watched (no watches left, no access)
  VIEW_NO_DIRECTORY = 5,   // the directory is not there (or is no directory)
  VIEW_LISTING_FAILED = 6, // watched, but the directory could not be listed
};
// A short text for the status line or the log, e.g. "directory on a network file system".
const char* view_trust_text(ViewTrust trust);

enum EntryKind {
  ENTRY_UNLOOKED = 0,  // not looked at since it appeared
  ENTRY_REGULAR = 1,   // a regular file
  ENTRY_OTHER = 2,     // a link, FIFO, device or socket, or gone before the look
};

// One exchange name in the directory and what events told about it.
struct ViewEntry {
  std::string name;      // as spelled in the directory
  // What kind of file the name stands for: not looked at when it appeared, but
  // the first time an answer depends on it (one lstat then). A name that comes and
  // goes between two looks - the request on its way to the authorizer - costs none.
  EntryKind kind = ENTRY_UNLOOKED;
  bool counted = false;  // it appeared while the view was watching
  bool writing = false;  // made by an open that holds it, until its close after writing
  bool written = false;  // closed after writing since it appeared
  bool renamed_in = false;  // renamed into place
};

// Windows' read of the directory's changes (directory_view_win32.cpp).
struct ViewReading;

struct DirectoryView {
  ExchangePaths paths;
  std::string directory;  // where the exchange files lie
  std::string pattern;    // the wildcard's name
  std::string prefix;     // the directory as the exchange names' paths begin, '/' included
  ViewTrust trust = VIEW_EVENTS_OFF;
  int error = 0;          // the errno behind an untrusted view, when there is one
  // Linux: the inotify descriptor and the directory's watch. Windows: the event
  // that the directory's read sets, and the directory's handle, each as
  // HandleToLong gives it (handle values fit 32 bits by Windows' own rule).
  // -1 when events are not used.
  int fd = -1;
  int watch = -1;
  DirectoryIdentity identity;  // the directory watched and listed
  std::vector<ViewEntry> entries;
  std::string answer_name;  // the answer's own name
  std::string request_name;  // the request file's own name
  uint64_t changes = 0;   // moves on every change to the entries
  // Moves on every change to an entry the answer may be (its name in any case), and
  // when the picture is made anew: what makes a look for the answer worth while.
  uint64_t answer_changes = 0;
  // The same for the names the request file may have: a request there once its
  // deadline has passed is worth a pass at once.
  uint64_t request_changes = 0;
  // An answer without its line end, followed by a watch of its own for the writes
  // the directory's watch does not report (-1: none). Windows has no watch of one
  // file: the directory's read reports writes too, and those of `followed_name`
  // count.
  int answer_watch = -1;
  std::string followed_name;
  // Windows: the directory's read under way, its OVERLAPPED and buffer, which must
  // stay where they are while the system fills them. Null on Linux.
  ViewReading* reading = nullptr;
  uint64_t listings = 0;  // listings made, for tests and figures
  bool backlog = false;   // the last drain stopped with events still queued
};

// Sets the view up for `paths`: statfs, inotify, the watch and the first listing.
// With `events` false the view is never trusted. Returns the view's trust. It
// stats the directory: call it where waiting for the directory is acceptable
// (start-up), or only once a look made elsewhere has found a local file system.
ViewTrust view_open(DirectoryView& view, const ExchangePaths& paths, bool events = true);
void view_close(DirectoryView& view);

bool view_trusted(const DirectoryView& view);
// The descriptor to poll for events, -1 when there is none.
int view_fd(const DirectoryView& view);
// What the loop waits on for events, -1 when there is none: on Linux the same
// descriptor, on Windows the event HANDLE the directory's read sets.
intptr_t view_wait_handle(const DirectoryView& view);

// Takes the pending events (never blocks), a flood of them in portions (`backlog`
// then says more are queued); after an overflow or a lost watch it watches and
// lists again. True when the entries changed.
bool view_drain(DirectoryView& view);

// One stat of the directory's path: a directory swapped behind a link or a bind
// mount, removed or made again is watched and listed anew; a view that lost its
// watch tries to get one again. Before each reply to "RDY", and now and then while
// untrusted on a local file system. Returns the identity seen; on a network file
// system it makes no call and returns EREMOTE (the worker's identity job looks there;
// ENOSYS on Windows, which has no EREMOTE).
DirectoryIdentity view_check_identity(DirectoryView& view);

// The answers of the picture. `known` is false when the view is not trusted: the
// caller must look. The only system calls are the lstats of names whose kind of
// file no answer has needed yet.
struct ViewBusy {
  bool known = false;
  bool busy = false;
  std::string name;
};
ViewBusy view_busy(DirectoryView& view);

struct ViewAnswer {
  bool known = false;
  bool present = false;  // a regular file by the answer's name, any case
  std::string name;
  WriterState writer = WRITER_UNKNOWN;
};
ViewAnswer view_answer(DirectoryView& view);
// The same for the answer's reader, which is about to open it: where the reader
// turns away what is no regular file by the descriptor it has open (Linux), a name
// not looked at yet is given without a look, which would only say the same a
// moment earlier. The reader then says what it found with view_answer_read.
ViewAnswer view_answer_to_read(DirectoryView& view);
// What the answer's reader found `name` to be: a regular file or not (gone, a
// link, FIFO, device or directory), until its next event.
void view_answer_read(DirectoryView& view, const std::string& name, bool regular);
// The same for any one exchange file (the request file at the deadline).
// `read_decides`: a name not looked at yet counts (view_answer_to_read's way).
ViewAnswer view_file(DirectoryView& view, ExchangeFile which, bool read_decides = false);

// Follows the writes to the answer `name` (which the picture holds and a look found
// without its line end) with a watch of the file itself: each write moves
// answer_changes, so the line end counts the moment it is written even while the
// writer keeps the file open. The directory's own watch leaves writes out, since
// every write to every file in it would wake the loop. An empty `name` ends the
// following. True when the file is followed (a new watch or the one already there).
bool view_follow_answer(DirectoryView& view, const std::string& name);

// The exchange names the picture holds, for delete_exchange_files and
// write_request (only meaningful while trusted).
std::vector<std::string> view_names(const DirectoryView& view);
// Those of them a look has found regular files, and nothing has replaced since.
std::vector<std::string> view_regular_names(const DirectoryView& view);

// A name the caller has just unlinked itself is gone from the picture at once. Its
// deletion's event then finds nothing to change: the caller's own deletion is no
// news that would bring a look (one would find nothing there). A file made again
// by that name comes as an event of its own.
void view_forget(DirectoryView& view, const std::string& name);

}  // namespace velmorad::exchange
