// Watching the transaction directory so the loop can sleep between changes.
//
// The watch keeps the names in the directory that look like exchange files (the
// wildcard's name, letters compared without case). On a local directory inotify
// events keep that list current, so a look costs no directory scan and the idle
// bridge only wakes for a rare safety look. Where events do not come (no inotify,
// no watch left, a directory that is not there yet, a network share whose peers
// change it from other machines) a timed look every DIRECTORY_LOOK_INTERVAL_MS
// stats the directory and scans it only when it changed, so neither mode costs more
// with unrelated files in the directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/paths.h"

namespace velmorad::exchange {

// Timed looks, where no event comes, fall on a fixed grid of this step: a pass
// in between (a POS line, the marker) looks too but does not put the next one off.
constexpr int64_t DIRECTORY_LOOK_INTERVAL_MS = 100;
// The step while an answer is awaited (a request handed over): the authorizer's
// answer is due any moment then, and a look is one stat of the directory.
constexpr int64_t ANSWER_AWAITED_LOOK_MS = 20;
constexpr int64_t ANSWER_STABLE_MS = 200;
// How long an answer still open for writing, without its first LF, must keep one
// size before it is taken as it stands: a writer may create the file well before
// it writes the line.
constexpr int64_t ANSWER_OPEN_STABLE_MS = 5000;           // unchanged size that makes an answer complete
// With events, a look (one stat) now and then: a directory replaced or changed in a
// way no event showed is scanned then. No extra wake-up: the activity marker wakes
// the loop every second anyway.
constexpr int64_t DIRECTORY_SAFETY_LOOK_MS = 5000;
// A full scan even when nothing says the directory changed, the last guard. Rare,
// since a scan of a directory with 10,000 other files costs milliseconds.
constexpr int64_t DIRECTORY_FULL_SCAN_MS = 60000;
// On a network share the directory's times come from another clock and may be
// cached by the client, so the full scan comes much sooner there.
constexpr int64_t NETWORK_FULL_SCAN_MS = 5000;

// Who the directory was when it was last looked at: a new inode is a new directory,
// new times mean its entries may differ.
struct DirectoryStamp {
  bool known = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
};

struct ExchangeWatch {
  // Set before exchange_watch_open to watch by timed looks only, as where no
  // events come.
  bool looks_only = false;

  int fd = -1;             // inotify descriptor, -1 when events are not available
  int watch = -1;          // watch on the directory, -1 while it is not watched
  bool network = false;    // the directory is on a network file system
  std::string directory;   // the directory the exchange files lie in
  std::string pattern;     // the wildcard's name, e.g. "ICVER001.*"

  // Names in the directory that match `pattern`, as spelled there. Only such names
  // are kept, so the list stays small whatever else the directory holds.
  std::vector<std::string> entries;
  // Names created and not yet closed after writing, as events tell: their writer
  // is still at work, so an unchanged size says little about them.
  std::vector<std::string> open_for_writing;

  DirectoryStamp stamp;          // the directory as of the last scan
  bool scan_needed = true;       // the entries are not to be trusted: scan at the next look
  bool recheck = false;          // the last scan came too soon after a change to trust the times
  int64_t next_look_ms = 0;      // next timed look (due only while events are not trusted)
  int64_t look_step_ms = DIRECTORY_LOOK_INTERVAL_MS;  // the grid's step now
  int64_t next_safety_look_ms = 0;  // next look while events are trusted
  int64_t next_full_scan_ms = 0;    // next scan made whatever the look finds
  int64_t settle_due_ms = -1;    // an answer waiting to settle is due then (-1: none)
  // The entries changed at this time and no answer look has seen them since (-1:
  // nothing unseen). An event taken after the pass's answer look must not leave its
  // answer to whatever timer wakes the loop next.
  int64_t unseen_change_ms = -1;
  uint64_t scan_count = 0;       // full scans made, for the tests
};

// Starts watching the directory of `paths` (inotify where it is there and
// `looks_only` is not set, else timed looks) and takes its first listing.
void exchange_watch_open(ExchangeWatch& watch, const ExchangePaths& paths);
// Stops watching; safe on a watch never opened and safe to call twice.
void exchange_watch_close(ExchangeWatch& watch);
// The descriptor to poll for directory events, or -1.
int exchange_watch_fd(const ExchangeWatch& watch);
// Reads pending events into the entries with one read; call when exchange_watch_fd
// is readable (poll reports what one read left). Never blocks.
void exchange_watch_drain(ExchangeWatch& watch, int64_t now_ms);
// Does what is due at `now_ms`: the timed look, a scan that is needed, the safety
// look, a new attempt at watching the directory. Reads no events (exchange_watch_drain
// does, when the descriptor is readable). Called before the looks of a pass.
void exchange_watch_refresh(ExchangeWatch& watch, int64_t now_ms);
// Brings the entries up to date now, whatever is due: where events are not trusted
// the directory is looked at (events are read by exchange_watch_drain, once per
// wake). For the rare tests that must see the latest state (the busy test on "RDY").
void exchange_watch_sync(ExchangeWatch& watch, int64_t now_ms);
// Events were lost (the queue overflowed): the entries are scanned again at once.
void exchange_watch_events_lost(ExchangeWatch& watch, int64_t now_ms);
// The answer was looked at `now_ms`, with the entries as they are: `due_ms` (when
// later than now) is when an answer waiting to settle must be looked at again.
void exchange_watch_looked(ExchangeWatch& watch, int64_t now_ms, int64_t due_ms);
// Whether an answer is awaited: the timed looks take the shorter step while it is.
void exchange_watch_expect_answer(ExchangeWatch& watch, bool awaited, int64_t now_ms);
// The ms_clock time by which the loop must wake for the directory: already past
// while the entries hold a change that no answer look has seen. Never a time that
// nothing moves on: every refresh past it schedules the next, every answer look
// takes the change as seen.
int64_t exchange_watch_deadline(const ExchangeWatch& watch);
// True when inotify events keep the entries current without timed looks.
bool exchange_watch_events_trusted(const ExchangeWatch& watch);

// statfs magic numbers of file systems whose changes may come from other machines.
bool network_file_system(int64_t fs_type);

// True when events say that the file at `path` (as find_watched_entry gives it) was
// created and has not been closed after writing since.
bool watched_entry_open_for_writing(const ExchangeWatch& watch, const std::string& path);

// The entry for `path` (one of the exchange paths) found among the watched names,
// confirmed by lstat, with the kinds of find_exchange_entry: a regular file first,
// else a link or other non-directory. A path outside the watched directory is
// looked up by a scan.
ExchangeEntryKind find_watched_entry(const ExchangeWatch& watch, const char* path,
                                     std::string& found);
// The paths of the watched names that match `path`'s last component, as spelled in
// the directory, unconfirmed: whoever opens one checks what it is. A path outside
// the watched directory is looked up by a scan.
std::vector<std::string> watched_candidates(const ExchangeWatch& watch, const char* path);
// True when a regular file matching `path` is among the watched names.
bool watched_path_exists(const ExchangeWatch& watch, const char* path);

}  // namespace velmorad::exchange
