// Times on the millisecond clock at which something is due, and the one value that
// says nothing is.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace velmorad::base {

// Nothing is due. The clock's own times are never negative, so no time is this.
constexpr int64_t NO_DEADLINE = -1;

constexpr bool is_deadline(int64_t due) { return due >= 0; }

// The earlier of two deadlines; NO_DEADLINE only when neither is one.
constexpr int64_t earliest(int64_t a, int64_t b) {
  if (!is_deadline(a)) return is_deadline(b) ? b : NO_DEADLINE;
  return !is_deadline(b) || a <= b ? a : b;
}

// The earliest of several deadlines; NO_DEADLINE when none is one.
constexpr int64_t earliest(std::initializer_list<int64_t> dues) {
  int64_t first = NO_DEADLINE;
  for (int64_t due : dues) first = earliest(first, due);
  return first;
}

}  // namespace velmorad::base
