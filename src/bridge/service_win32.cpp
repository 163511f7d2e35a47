// The service manager on Windows: there is none that the bridge tells how it is
// (no readiness, no status text, no watchdog), so these keep their callers as
// they are and do nothing. What stays is keeping the process out of crash dumps.
#include "bridge/service.h"

#include <windows.h>

namespace velmorad::bridge {

namespace {

// The last word on an exception nothing handled: the process ends at once, with
// the exception's code as its exit code, before Windows Error Reporting or a
// just-in-time debugger is called to write its memory into a dump.
LONG WINAPI end_without_a_dump(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception != nullptr && exception->ExceptionRecord != nullptr
                         ? exception->ExceptionRecord->ExceptionCode
                         : static_cast<DWORD>(EXCEPTION_NONCONTINUABLE_EXCEPTION);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;  // not reached
}

}  // namespace

void service_open(Service& service, int64_t) { service = Service{}; }

void service_ready(Service&) {}

void service_status(Service&, const std::string&) {}

void service_stopping(Service&) {}

bool service_watchdog_due(const Service&, int64_t) { return false; }

int64_t service_watchdog_deadline(const Service&) { return base::NO_DEADLINE; }

void service_watchdog_kick(Service&, int64_t) {}

// No crash dumps: Windows Error Reporting's dialog and its dumps are off for this
// process (the error box is never shown, and an exception nothing handled ends the
// process in its own filter, before the system's reporting sees it). A crash by a
// fast fail (__fastfail) goes past every filter; nothing in the bridge calls one.
bool keep_out_of_core_dumps() {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(end_without_a_dump);
  return true;
}

}  // namespace velmorad::bridge
