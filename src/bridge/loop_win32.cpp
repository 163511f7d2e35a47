// The loop on Windows: each pass as on Linux (loop_pass.cpp), the wait between
// them one WaitForMultipleObjects over the shutdown event, the console's input,
// the port's read and write events and the directory view's event, until the
// nearest deadline (loop_wait_win32.h).
#include "bridge/loop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/clock.h"
#include "base/win32_calls.h"
#include "bridge/bridge.h"
#include "bridge/executor.h"
#include "bridge/journal.h"
#include "bridge/loop_wait_win32.h"
#include "bridge/signals.h"

namespace velmorad::bridge {

namespace {

// What this pass waits on. More bytes from the port only once those held are
// framed, its write event only while a reply is unfinished, as the Linux loop
// asks poll for POLLIN and POLLOUT; the worker's results event only while a job
// is outstanding, as on Linux.
LoopWaitHandles wait_handles(const Bridge& bridge) {
  LoopWaitHandles handles;
  handles.handle[WAIT_SHUTDOWN] = shutdown_signal_handle();
  handles.handle[WAIT_INPUT] = console::renderer_input_handle(bridge.renderer);
  if (!link::port_has_buffered_bytes(bridge.port)) {
    handles.handle[WAIT_PORT_READ] = link::port_wait_handle(bridge.port);
  }
  if (link::port_write_pending(bridge.port)) {
    handles.handle[WAIT_PORT_WRITE] = link::port_write_wait_handle(bridge.port);
  }
  // The directory's events are taken in every wait, whatever the transaction's
  // phase, as on Linux: a late answer is acted on at once.
  handles.handle[WAIT_VIEW] = exchange::view_wait_handle(bridge.exchange.view);
  handles.handle[WAIT_WORKER] = exchange::exchange_worker_fd(bridge.exchange);
  return handles;
}

}  // namespace

// Windows has no hang-up or quit signal: the console's closing, the user's logoff
// and the system's shutdown come as SIGTERM, Ctrl-C and Ctrl-Break as SIGINT, all
// of them orders to stop.
LoopEnd loop_end_for_signal(int) { return LOOP_STOP_SIGNAL; }

LoopEnd run_polling_loop(Bridge& bridge) {
  unsigned long last_wait_error = 0;
  for (;;) {
    if (shutdown_signal_number() != 0) return loop_end_for_signal(shutdown_signal_number());
    const int64_t wait = std::min<int64_t>(pass_wait_ms(bridge, base::ms_clock()), 60000);
    const LoopWake wake = loop_wait(wait_handles(bridge), wait);
    // A failed wait is taken as a wake with nothing ready: the pass runs and the
    // wait comes again. Said once per kind of failure, not once per pass.
    if (wake.error != 0 && wake.error != last_wait_error) {
      journal(JOURNAL_ERR,
              "waiting for the port, the keyboard and the transaction directory failed: %s "
              "(Windows error %lu)",
              std::strerror(base::errno_from_win32(wake.error)), wake.error);
    }
    last_wait_error = wake.error;
    const int64_t now = base::ms_clock();
    if (wake.ready[WAIT_SHUTDOWN] && shutdown_requested()) {
      return loop_end_for_signal(shutdown_signal_number());
    }
    const bool read_input = wake.ready[WAIT_INPUT];
    const bool view_news = wake.ready[WAIT_VIEW];
    const bool worker_news = wake.ready[WAIT_WORKER];
    const bool port_news = wake.ready[WAIT_PORT_READ] || wake.ready[WAIT_PORT_WRITE];
    if (read_input) read_terminal_input(bridge, now);
    if (wake.ready[WAIT_PORT_READ]) link::port_receive(bridge.port, 0);
    const DirectoryNews before = directory_news(bridge);
    if (view_news || worker_news) take_exchange_news(bridge, view_news, worker_news);
    // Directory events that changed nothing a pass acts on are all a wake brought:
    // no pass for them, unless one is due anyway.
    if (view_news && !worker_news && !port_news && !read_input && !directory_news_for_a_pass(bridge, before, now) &&
        pass_wait_ms(bridge, now) > 0) {
      continue;
    }

    if (run_pass(bridge, now) == PASS_QUIT) return LOOP_ALT_ESC;
    if (exchange::exchange_lost(bridge.exchange)) return LOOP_SHARE_LOST;
    // Events of this pass's own directory work (an answer deleted once relayed) are
    // read now, after the replies, rather than by a wake of their own.
    exchange::exchange_after_pass(bridge.exchange);
  }
}

}  // namespace velmorad::bridge
