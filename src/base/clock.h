// The bridge's time sources: the millisecond clock and the seconds of the time of day.
#pragma once

#include <cstdint>
#include <string>

namespace velmorad::base {

// Monotonic milliseconds (CLOCK_MONOTONIC): never decreases, never wraps in practice.
int64_t ms_clock();

// The seconds field (0-59) of the local time of day; drives the activity marker.
int seconds_value();

// Milliseconds until the wall clock reaches its next whole second (1..1000).
int64_t ms_until_next_second();

// Whole milliseconds of `seconds`, rounded.
int64_t seconds_to_ms(double seconds);

// The local time of day as HH:MM:SS.mmm, for log stamps.
std::string clock_text();

}  // namespace velmorad::base
