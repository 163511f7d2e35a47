/*
 * Samples the clock functions a thousand times in a row, so milliseconds must never step back and
 * the wait for the next second is never zero.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace velmorad::base {
namespace {

TEST(Clock, ValuesStayInTheirRanges) {
  int64_t previous = ms_clock();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = ms_clock();
    EXPECT_GE(now, previous);
    previous = now;
    const int seconds = seconds_value();
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, 59);
    const int64_t until = ms_until_next_second();
    EXPECT_GE(until, 1);
    EXPECT_LE(until, 1000);
  }
}

}  // namespace
}  // namespace velmorad::base
