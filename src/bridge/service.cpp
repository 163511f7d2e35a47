#include "bridge/service.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>

#ifdef VELMORAD_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "bridge/journal.h"

namespace velmorad::bridge {

namespace {

// Without a manager to hear it nothing is built: the status follows every step of
// every transaction, and sd_notify would look the socket up in the environment
// each time only to find none.
void notify(const Service& service, const char* message) {
#ifdef VELMORAD_HAVE_SYSTEMD
  if (service.manager) sd_notify(0, message);
#else
  (void)service;
  (void)message;
#endif
}

}  // namespace

void service_open(Service& service, int64_t now_ms) {
  service = Service{};
#ifdef VELMORAD_HAVE_SYSTEMD
  // Read once: the process's own environment does not change under it.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  service.manager = socket != nullptr && socket[0] != '\0';
  uint64_t usec = 0;
  // Kicks at half the interval leave room for a slow pass.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec >= 2000) {
    service.watchdog_interval_ms = static_cast<int64_t>(usec / 2000);
    service.watchdog_due_ms = now_ms;
  }
#else
  (void)now_ms;
#endif
}


void service_ready(Service& service) { notify(service, "READY=1"); }

void service_status(Service& service, const std::string& text) {
  // The status line never shows a card number; masked all the same, as the journal is.
  const std::string status = journal_mask_digits(text);
  if (status == service.last_status) return;
  service.last_status = status;
  if (service.manager) notify(service, ("STATUS=" + status).c_str());
}

void service_stopping(Service& service) { notify(service, "STOPPING=1"); }

bool service_watchdog_due(const Service& service, int64_t now_ms) {
  return base::is_deadline(service.watchdog_due_ms) && now_ms >= service.watchdog_due_ms;
}

int64_t service_watchdog_deadline(const Service& service) { return service.watchdog_due_ms; }

void service_watchdog_kick(Service& service, int64_t now_ms) {
  if (service.watchdog_interval_ms < 0) return;
  notify(service, "WATCHDOG=1");
  service.watchdog_due_ms = now_ms + service.watchdog_interval_ms;
}

bool keep_out_of_core_dumps() {
  const struct rlimit none { 0, 0 };
  const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
  // Tried even when the limit was refused, so one protection may still hold.
  const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

}  // namespace velmorad::bridge
