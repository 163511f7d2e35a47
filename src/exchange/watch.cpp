#include "exchange/watch.h"

#include "core/clock.h"
#include "exchange/paths.h"

namespace velmorad::exchange {

// For now the directory is only looked at on a timer; the descriptor stays -1 so
// the loop wakes at exchange_watch_deadline.
void exchange_watch_open(ExchangeWatch& watch, const ExchangePaths& paths) {
  watch.fd = -1;
  watch.watch = -1;
  watch.directory = path_directory(paths.wildcard);
  watch.next_look_ms = core::ms_clock();
  watch.changed = true;
}

void exchange_watch_close(ExchangeWatch& watch) {
  watch.fd = -1;
  watch.watch = -1;
}

int exchange_watch_fd(const ExchangeWatch& watch) { return watch.fd; }

void exchange_watch_drain(ExchangeWatch& watch, int64_t now_ms) {
  if (now_ms >= watch.next_look_ms) {
    watch.changed = true;
    watch.next_look_ms = now_ms + DIRECTORY_LOOK_INTERVAL_MS;
  }
}

void exchange_watch_looked(ExchangeWatch& watch, int64_t now_ms, int64_t due_ms) {
  watch.changed = false;
  watch.next_look_ms = now_ms + DIRECTORY_LOOK_INTERVAL_MS;
  if (due_ms > now_ms && due_ms < watch.next_look_ms) watch.next_look_ms = due_ms;
}

int64_t exchange_watch_deadline(const ExchangeWatch& watch) { return watch.next_look_ms; }

}  // namespace velmorad::exchange
