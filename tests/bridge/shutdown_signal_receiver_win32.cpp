// The other process of the shutdown signals' tests on Windows: installs the
// handlers, says "ready" on standard output, waits for a shutdown signal the way
// the argument names ("handle": on shutdown_signal_handle, "wait":
// wait_for_shutdown_ms), then prints what it saw:
//   "signal <number> event <1 when the handle is signalled, else 0> waited <1|0>"
// and exits 0. Killed by the console's default handler it would end with
// STATUS_CONTROL_C_EXIT instead and print nothing.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "bridge/signals.h"

int main(int argc, char** argv) {
  using namespace velmorad::bridge;
  const bool by_handle = argc > 1 && std::strcmp(argv[1], "handle") == 0;
  if (!install_shutdown_signals()) {
    std::printf("install failed\n");
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Bounded so that a test whose signal never comes ends rather than hangs.
  constexpr DWORD GIVE_UP_MS = 60000;
  bool waited = false;
  if (by_handle) {
    waited = WaitForSingleObject(reinterpret_cast<HANDLE>(shutdown_signal_handle()), GIVE_UP_MS) == WAIT_OBJECT_0;
  } else {
    waited = !wait_for_shutdown_ms(GIVE_UP_MS);
  }
  const bool event = WaitForSingleObject(reinterpret_cast<HANDLE>(shutdown_signal_handle()), 0) == WAIT_OBJECT_0;
  std::printf("signal %d event %d waited %d\n", shutdown_signal_number(), event ? 1 : 0, waited ? 1 : 0);
  std::fflush(stdout);
  remove_shutdown_signals();
  return 0;
}
