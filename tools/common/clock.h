// The clocks the stand-ins measure and stamp with.
#pragma once

#include <cstdint>
#include <string>

namespace velmorad::tools {

// Monotonic milliseconds, for time-outs and durations.
int64_t now_ms();

// Whole milliseconds of `seconds`, rounded.
int64_t seconds_to_ms(double seconds);

// The local time of day as HH:MM:SS.mmm, for log stamps.
std::string clock_text();

}  // namespace velmorad::tools
