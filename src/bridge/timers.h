// Every time the loop must wake for, in one place: the sleep is the nearest of them.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace velmorad::bridge {

// ms_clock times; -1 where nothing is due.
struct Timers {
  int64_t key = -1;            // a lone ESC becomes a key of its own
  int64_t line = -1;           // a POS line without its CR LF is handed on
  int64_t write = -1;          // a reply the line takes nothing of is given up
  int64_t request = -1;        // the request deadline
  int64_t look = -1;           // the directory's next look, scan or safety look
  int64_t answer_settle = -1;  // an answer without its line end may count as complete
  int64_t screen_held = -1;    // held screen changes must go out
  int64_t port_retry = -1;     // a lost port is tried again
  int64_t marker = -1;         // the activity marker's next second
  int64_t watchdog = -1;       // the service manager's watchdog wants its kick
};

// The earliest of the timers, or -1 when none is set.
inline int64_t nearest_timer(const Timers& t) {
  int64_t nearest = -1;
  for (int64_t due : {t.key, t.line, t.write, t.request, t.look, t.answer_settle, t.screen_held,
                      t.port_retry, t.marker, t.watchdog}) {
    if (due >= 0 && (nearest < 0 || due < nearest)) nearest = due;
  }
  return nearest;
}

}  // namespace velmorad::bridge
