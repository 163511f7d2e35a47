#include "bridge/service.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#ifdef VELMORAD_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "bridge/journal.h"

namespace velmorad::bridge {

namespace {

void notify(const std::string& message) {
#ifdef VELMORAD_HAVE_SYSTEMD
  sd_notify(0, message.c_str());
#else
  (void)message;
#endif
}

}  // namespace

void service_open(Service& service, int64_t now_ms) {
  service = Service{};
#ifdef VELMORAD_HAVE_SYSTEMD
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


void service_ready(Service&) { notify("READY=1"); }

void service_status(Service& service, const std::string& text) {
  // The status line never shows a card number; masked all the same, as the journal is.
  const std::string status = journal_mask_digits(text);
  if (status == service.last_status) return;
  service.last_status = status;
  notify("STATUS=" + status);
}

void service_stopping(Service&) { notify("STOPPING=1"); }

bool service_watchdog_due(const Service& service, int64_t now_ms) {
  return base::is_deadline(service.watchdog_due_ms) && now_ms >= service.watchdog_due_ms;
}

int64_t service_watchdog_deadline(const Service& service) { return service.watchdog_due_ms; }

void service_watchdog_kick(Service& service, int64_t now_ms) {
  if (service.watchdog_interval_ms < 0) return;
  notify("WATCHDOG=1");
  service.watchdog_due_ms = now_ms + service.watchdog_interval_ms;
}

bool keep_out_of_core_dumps() {
  const struct rlimit none { 0, 0 };
  const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
  const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

}  // namespace velmorad::bridge
