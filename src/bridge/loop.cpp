#include "bridge/loop.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/deadline.h"
#include "bridge/bridge.h"
#include "bridge/executor.h"
#include "bridge/journal.h"
#include "bridge/port_recovery.h"
#include "bridge/signals.h"
#include "bridge/signals_posix.h"
#include "bridge/status_texts.h"

namespace velmorad::bridge {

namespace {

// What to wait for on the port: more bytes only once those held are framed, and
// room in the line while a reply is unfinished. A hang-up is reported either way.
short port_events(const Bridge& bridge) {
  short events = 0;
  if (!link::port_has_buffered_bytes(bridge.port)) events |= POLLIN;
  if (link::port_write_pending(bridge.port)) events |= POLLOUT;
  return events;
}

}  // namespace

LoopEnd loop_end_for_signal(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return LOOP_HANG_UP;
    case SIGQUIT:
      return LOOP_QUIT_SIGNAL;
    default:
      return LOOP_STOP_SIGNAL;
  }
}

LoopEnd run_polling_loop(Bridge& bridge) {
  int last_poll_errno = 0;
  // The shutdown signals come in only while the loop waits: no descriptor of their
  // own in the wait, and none to read after it.
  sigset_t wait_mask;
  const bool signals_in_wait = block_shutdown_signals(wait_mask);
  for (;;) {
    if (shutdown_signal_number() != 0) return loop_end_for_signal(shutdown_signal_number());
    struct pollfd fds[5];
    nfds_t count = 0;
    const int input_fd = console::renderer_input_fd(bridge.renderer);
    const int signal_fd = signals_in_wait ? -1 : shutdown_signal_fd();
    // The directory's events are read in every wait, whatever the transaction's
    // phase: a late answer after TIMEOUT, or a request there past its deadline, is
    // acted on at once rather than when the marker next wakes the loop.
    const int view_fd = exchange::exchange_view_fd(bridge.exchange);
    const int worker_fd = exchange::exchange_worker_fd(bridge.exchange);
    const int port_fd = static_cast<int>(link::port_wait_handle(bridge.port));
    for (int fd : {signal_fd, input_fd, port_fd, view_fd, worker_fd}) {
      if (fd < 0) continue;
      fds[count++] = {fd, fd == port_fd ? port_events(bridge) : static_cast<short>(POLLIN), 0};
    }

    const int64_t wait = std::min<int64_t>(pass_wait_ms(bridge, base::ms_clock()), 60000);
    struct timespec timeout {};
    timeout.tv_sec = static_cast<time_t>(wait / 1000);
    timeout.tv_nsec = static_cast<long>(wait % 1000) * 1000000L;
    int ready = signals_in_wait ? ppoll(fds, count, wait < 0 ? nullptr : &timeout, &wait_mask)
                                : poll(fds, count, static_cast<int>(wait));
    // Any other failure than a signal (EINVAL, ENOMEM) is taken as a wake with nothing
    // ready: the pass runs and the wait comes again.
    if (ready < 0 && errno != EINTR) {
      // Said once per kind of failure, not once per pass.
      if (errno != last_poll_errno) {
        journal(JOURNAL_ERR,
                "waiting for the port, the keyboard and the transaction directory failed: %s",
                std::strerror(errno));
      }
      last_poll_errno = errno;
      ready = 0;
    }
    const int64_t now = base::ms_clock();
    // A shutdown signal interrupts the wait (or makes its descriptor readable), so
    // a wake for anything else costs no look at it.
    bool signalled = ready < 0;
    bool read_input = ready < 0;  // an interrupted wait may be a terminal resize
    bool view_news = false;
    bool worker_news = false;
    bool port_news = false;
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      if (fds[i].fd == signal_fd) {
        signalled = true;
      } else if (fds[i].fd == input_fd) {
        // The operator's terminal is gone: nobody is left to press Alt-Esc.
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) return LOOP_HANG_UP;
        read_input = true;
      } else if (fds[i].fd == port_fd) {
        port_news = true;
        if (revents & ~POLLOUT) link::port_receive(bridge.port, revents);
      } else if (fds[i].fd == view_fd) {
        view_news = true;
      } else if (fds[i].fd == worker_fd) {
        worker_news = true;
      }
    }
    if (signalled && (signals_in_wait ? shutdown_signal_number() != 0 : shutdown_requested())) {
      return loop_end_for_signal(shutdown_signal_number());
    }
    if (read_input) read_terminal_input(bridge, now);
    const DirectoryNews before = directory_news(bridge);
    if (view_news || worker_news) take_exchange_news(bridge, view_news, worker_news);
    // Directory events that changed nothing a pass acts on (another program's
    // files, hidden names, the request file before its deadline) are all a wake
    // brought: no pass for them, unless one is due anyway.
    if (view_news && !worker_news && !port_news && !read_input &&
        !directory_news_for_a_pass(bridge, before, now) && pass_wait_ms(bridge, now) > 0) {
      continue;
    }

    if (run_pass(bridge, now) == PASS_QUIT) return LOOP_ALT_ESC;
    // Found gone as its results were taken or a job was handed over.
    if (exchange::exchange_lost(bridge.exchange)) return LOOP_SHARE_LOST;
    // Events of this pass's own directory work (an answer deleted once relayed) are
    // read now, after the replies, rather than by a wake of their own.
    exchange::exchange_after_pass(bridge.exchange);
  }
}

}  // namespace velmorad::bridge