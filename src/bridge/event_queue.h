// The events that the executor's actions bring, waiting for the step function in
// the order they came. One event goes through one step, and every action of its
// outcome is carried out, before the next event is taken: no step runs inside
// another.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bridge/transaction.h"

namespace velmorad::bridge {

struct QueuedEvent {
  Event event;
  // An answer's line, which the look that read it no longer holds once the event's
  // turn comes. A POS line is never copied here: it carries the card number, and
  // its event is taken at once, into an empty queue.
  std::string line;
  bool owns_line = false;
};

struct EventQueue {
  std::vector<QueuedEvent> waiting;  // from `head` on; kept for its room once drained
  std::size_t head = 0;
  bool draining = false;
};

}  // namespace velmorad::bridge
