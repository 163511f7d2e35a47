#include "base/deadline.h"

#include <gtest/gtest.h>

namespace velmorad::base {
namespace {

TEST(Deadline, TheEarliestLeavesOutWhatIsNoDeadline) {
  struct Case {
    std::initializer_list<int64_t> dues;
    int64_t earliest;
  };
  const Case cases[] = {
      {{}, NO_DEADLINE},
      {{NO_DEADLINE, NO_DEADLINE}, NO_DEADLINE},
      {{NO_DEADLINE, 400}, 400},
      {{400, NO_DEADLINE}, 400},
      {{900, 400, 700}, 400},
      {{0, 400}, 0},  // the clock's first millisecond is a deadline like any other
      {{NO_DEADLINE, 700, NO_DEADLINE, 100}, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(earliest(c.dues), c.earliest);
}

}  // namespace
}  // namespace velmorad::base
