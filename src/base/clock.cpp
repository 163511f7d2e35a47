#include "base/clock.h"

#include <time.h>

#include <cstdio>

namespace velmorad::base {

int64_t ms_clock() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The seconds come from the same precise wall clock that ms_until_next_second
// measures, so a wake at the turn of a second already sees the new second (the
// coarse clock behind time() can lag it by a scheduler tick).
int seconds_value() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t whole = now.tv_sec;
  struct tm local;
  if (localtime_r(&whole, &local) == nullptr) return static_cast<int>(((whole % 60) + 60) % 60);
  // A leap second shows as 60; the marker knows 0-59 only.
  return local.tm_sec > 59 ? 59 : local.tm_sec;
}

int64_t ms_until_next_second() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Rounded up, so that a wait of this length ends in the next second.
  int64_t rest_ns = 1000000000 - static_cast<int64_t>(now.tv_nsec);
  int64_t rest_ms = (rest_ns + 999999) / 1000000;
  if (rest_ms < 1) rest_ms = 1;
  if (rest_ms > 1000) rest_ms = 1000;
  return rest_ms;
}

int64_t seconds_to_ms(double seconds) { return static_cast<int64_t>(seconds * 1000.0 + 0.5); }

std::string clock_text() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t whole = now.tv_sec;
  struct tm local {};
  localtime_r(&whole, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long>(now.tv_nsec / 1000000));
  return text;
}

}  // namespace velmorad::base
