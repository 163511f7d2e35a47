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

// When the terminal may next be updated: SCREEN_FRAME_MS after the last update.
int64_t next_frame_ms(const console::Renderer& renderer) {
  return renderer.flushed_at_ms < 0 ? base::NO_DEADLINE : renderer.flushed_at_ms + SCREEN_FRAME_MS;
}

// The terminal gets the changes of a pass at its end, after the pass's replies,
// at most once a frame: changes made sooner after an update wait for a pass after
// the frame (or the wake at SCREEN_HELD_MAX_MS), and those of a burst of
// transactions go out together.
void send_screen_changes(Bridge& bridge, int64_t now_ms) {
  console::Renderer& renderer = bridge.renderer;
  const bool changes = bridge.screen.any_dirty || bridge.screen.pending_bells > 0;
  if (!renderer.open || !changes) return;
  if (now_ms < next_frame_ms(renderer)) {
    if (renderer.held_since_ms < 0) renderer.held_since_ms = now_ms;
    return;
  }
  console::renderer_flush(renderer, bridge.screen);
  renderer.held_since_ms = -1;
  renderer.flushed_at_ms = now_ms;
}

void read_terminal_input(Bridge& bridge, int64_t now_ms) {
  std::string bytes;
  bool resized = false;
  console::renderer_read_input(bridge.renderer, bytes, resized);
  // One read is one chunk: a terminal sends the Alt-Esc chord as ESC ESC at once,
  // while a held Esc repeats in reads of their own.
  base::key_decoder_feed_chunk(bridge.keys, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size(), now_ms);
  if (resized) console::renderer_repaint(bridge.renderer, bridge.screen);
}

// The serial step: at most one line from the bytes the port holds.
void take_pos_line(Bridge& bridge, int64_t now_ms) {
  switch (link::port_take_line(bridge.port, now_ms)) {
    case link::PORT_LINE_COMPLETE:
    case link::PORT_LINE_TIMED_OUT:
      pos_line_step(bridge, bridge.port.line, now_ms);
      // A request line carries the card number: once handled it has no reason to
      // stay, neither framed nor as the raw bytes the read-ahead took it from.
      std::memset(bridge.port.line, 0, sizeof bridge.port.line);
      std::memset(bridge.port.rx, 0, bridge.port.rx_start);
      break;
    case link::PORT_LINE_NONE:
    case link::PORT_LINE_OVERFLOW:  // dropped without a message
    case link::PORT_LINE_LOST:
      break;
  }
}

// What to wait for on the port: more bytes only once those held are framed, and
// room in the line while a reply is unfinished. A hang-up is reported either way.
short port_events(const Bridge& bridge) {
  short events = 0;
  if (!link::port_has_buffered_bytes(bridge.port)) events |= POLLIN;
  if (link::port_write_pending(bridge.port)) events |= POLLOUT;
  return events;
}

// True when the bytes the port holds can be framed now: not while a reply waits.
bool line_work_waiting(const Bridge& bridge) {
  return link::port_has_buffered_bytes(bridge.port) && !link::port_write_pending(bridge.port);
}

}  // namespace

DirectoryNews directory_news(const Bridge& bridge) { return exchange::exchange_news(bridge.exchange); }

bool directory_news_for_a_pass(const Bridge& bridge, const DirectoryNews& before, int64_t now_ms) {
  const DirectoryNews now = directory_news(bridge);
  if (now.answer_changes != before.answer_changes || now.trust != before.trust) return true;
  // Until the deadline the request file is not looked at: the authorizer taking
  // it is no news then.
  return now.request_changes != before.request_changes &&
         now_ms >= bridge.transaction.request_deadline;
}

PassResult act_on_key(Bridge& bridge, uint16_t key) {
  switch (key) {
    case base::KEYV_ALT_ESC:
      return PASS_QUIT;
    case base::KEYV_ALT_F10:
      console::show_status(bridge.screen, STATUS_BLANK, console::ROLE_STATUS);
      break;
    case base::KEYV_ALT_R:
      console::draw_whole_screen(bridge.screen, bridge.settings, bridge.current_record,
                                 bridge.last_record, STATUS_STARTUP);
      service_status(bridge.service, STATUS_STARTUP);
      break;
    default:
      console::beep(bridge.screen);
      break;
  }
  return PASS_CONTINUE;
}

PassResult run_pass(Bridge& bridge, int64_t now_ms) {
  base::key_decoder_expire(bridge.keys, now_ms);
  if (base::key_waiting(bridge.keys) && act_on_key(bridge, base::read_key(bridge.keys)) == PASS_QUIT) {
    return PASS_QUIT;
  }

  // A line the driver has taken part of is finished before anything else is said.
  continue_reply(bridge, now_ms);
  if (!link::port_write_pending(bridge.port)) take_pos_line(bridge, now_ms);
  // A port that has just come back has this pass to itself, and its screen goes out
  // whatever the frame, so that "Serial port restored" reaches the screen before a
  // waiting answer or time-out covers it; the next pass follows at once and sends them.
  const bool restored = watch_serial_port(bridge, now_ms) == PORT_WATCH_RESTORED;
  if (!restored && !link::port_write_pending(bridge.port)) {
    answer_step(bridge, now_ms);
    if (!link::port_write_pending(bridge.port)) deadline_step(bridge, now_ms);
  }
  console::advance_marker(bridge.screen, bridge.marker, base::seconds_value());

  // The replies of this pass are out; only now does the terminal get the changes.
  if (restored) bridge.renderer.flushed_at_ms = -1;
  send_screen_changes(bridge, now_ms);
  // The service manager's kick, due by a timer of its own, waits for the replies too.
  if (service_watchdog_due(bridge.service, now_ms)) service_watchdog_kick(bridge.service, now_ms);
  return PASS_CONTINUE;
}

Timers bridge_timers(const Bridge& bridge, int64_t now_ms) {
  Timers t;
  t.key = base::key_decoder_deadline(bridge.keys);
  t.line = link::port_line_deadline(bridge.port);
  t.write = link::port_write_deadline(bridge.port);
  // A deadline already passed wakes nobody: every pass looks at it anyway.
  t.request = transaction_next_pass(bridge.transaction, now_ms);
  t.look = exchange_look_due(bridge, now_ms);
  t.answer_settle = exchange_settle_due(bridge);
  if (bridge.renderer.held_since_ms >= 0) t.screen_held = bridge.renderer.held_since_ms + SCREEN_HELD_MAX_MS;
  if (bridge.port.lost) t.port_retry = port_retry_due(bridge);
  // Headless, nobody sees the marker: no wake-up for it.
  if (!bridge.headless) t.marker = now_ms + base::ms_until_next_second();
  t.watchdog = service_watchdog_deadline(bridge.service);
  return t;
}

int64_t pass_wait_ms(const Bridge& bridge, int64_t now_ms) {
  if (base::key_waiting(bridge.keys) || line_work_waiting(bridge)) return 0;
  if (port_just_restored(bridge)) return 0;  // the answer and deadline steps are due
  const int64_t due = nearest_timer(bridge_timers(bridge, now_ms));
  return base::is_deadline(due) ? std::max<int64_t>(0, due - now_ms) : -1;
}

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
