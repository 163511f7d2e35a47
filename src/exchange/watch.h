// Watching the transaction directory so the loop can sleep between events.
#pragma once

#include <cstdint>
#include <string>

namespace velmorad::exchange {

struct ExchangePaths;

constexpr int64_t DIRECTORY_LOOK_INTERVAL_MS = 100;  // timed look when no event comes
constexpr int64_t ANSWER_STABLE_MS = 200;           // unchanged size that makes an answer complete

// What the loop needs to wait for the directory: a descriptor that becomes readable
// on a change (-1 when none) and the time of the next look.
struct ExchangeWatch {
  int fd = -1;                 // inotify descriptor, -1 when events are not available
  int watch = -1;              // watch on the transaction directory
  std::string directory;       // the directory watched
  int64_t next_look_ms = 0;    // ms_clock time of the next timed look
  bool changed = true;         // an event (or a timed look) says the directory may differ
};

void exchange_watch_open(ExchangeWatch& watch, const ExchangePaths& paths);
void exchange_watch_close(ExchangeWatch& watch);
// The descriptor to poll for directory events, or -1.
int exchange_watch_fd(const ExchangeWatch& watch);
// Drains pending events; call when exchange_watch_fd is readable.
void exchange_watch_drain(ExchangeWatch& watch, int64_t now_ms);
// A look at the directory was taken at `now_ms`: the next one is due an interval
// later, or at `due_ms` when that comes sooner (an answer waiting to settle).
void exchange_watch_looked(ExchangeWatch& watch, int64_t now_ms, int64_t due_ms);
// The ms_clock time by which the loop must wake for the directory.
int64_t exchange_watch_deadline(const ExchangeWatch& watch);

}  // namespace velmorad::exchange
