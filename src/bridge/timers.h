// Every time the loop must wake for, in one place: the sleep is the nearest of them.
#pragma once

#include <cstdint>

#include "base/deadline.h"

namespace velmorad::bridge {

// ms_clock times; NO_DEADLINE where nothing is due.
struct Timers {
  int64_t key = base::NO_DEADLINE;          // a lone ESC becomes a key of its own
  int64_t line = base::NO_DEADLINE;         // a POS line without its CR LF is handed on
  int64_t write = base::NO_DEADLINE;        // a reply the line takes nothing of is given up
  int64_t request = base::NO_DEADLINE;      // the request deadline
  int64_t look = base::NO_DEADLINE;         // the directory's next look, scan or safety look
  // an answer without its line end may count as complete
  int64_t answer_settle = base::NO_DEADLINE;
  int64_t screen_held = base::NO_DEADLINE;  // held screen changes must go out
  int64_t port_retry = base::NO_DEADLINE;   // a lost port is tried again
  int64_t marker = base::NO_DEADLINE;       // the activity marker's next second
  int64_t watchdog = base::NO_DEADLINE;     // the service manager's watchdog wants its kick
};

// The earliest of the timers, or NO_DEADLINE when none is set.
inline int64_t nearest_timer(const Timers& t) {
  return base::earliest({t.key, t.line, t.write, t.request, t.look, t.answer_settle, t.screen_held,
                         t.port_retry, t.marker, t.watchdog});
}

}  // namespace velmorad::bridge
