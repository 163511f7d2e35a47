// Telling the service manager how the lane is: ready once the port is open and the
// screen drawn, the status line's text, and the watchdog when the unit sets one.
// Without libsystemd, or when not started by the service manager, these do nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/deadline.h"

namespace velmorad::bridge {

struct Service {
  int64_t watchdog_interval_ms = -1;  // how often to kick; -1: no watchdog
  int64_t watchdog_due_ms = base::NO_DEADLINE;  // when the next kick is due
  std::string last_status;            // the STATUS last sent, not sent again
  bool manager = false;               // a service manager listens (NOTIFY_SOCKET)
};

// Reads the watchdog setting (WATCHDOG_USEC, for this process) of the environment.
void service_open(Service& service, int64_t now_ms);

void service_ready(Service& service);
// STATUS=: the status line's text; the same text twice is sent once.
void service_status(Service& service, const std::string& text);
void service_stopping(Service& service);

// The kick is due by `now_ms`; service_watchdog_deadline is for the loop's sleep.
bool service_watchdog_due(const Service& service, int64_t now_ms);
int64_t service_watchdog_deadline(const Service& service);
void service_watchdog_kick(Service& service, int64_t now_ms);

// Keeps the process out of core dumps (it holds card numbers): not dumpable, and
// a core size limit of 0. True when both took.
bool keep_out_of_core_dumps();

}  // namespace velmorad::bridge
