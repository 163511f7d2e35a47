/*
 * Reads the steady clock for durations, which setting the system time does not disturb, and the
 * wall clock for log stamps.
 */
#include "common/clock.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace velmorad::tools {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The cast truncates, so adding 0.5 first rounds non-negative values to the nearest: 0.0126 s
// becomes 13.1, then 13.
int64_t seconds_to_ms(double seconds) { return static_cast<int64_t>(seconds * 1000.0 + 0.5); }

std::string clock_text() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  return text;
}

}  // namespace velmorad::tools
