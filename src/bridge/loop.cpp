#include "bridge/loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/clock.h"
#include "bridge/bridge.h"
#include "bridge/executor.h"
#include "bridge/port_recovery.h"
#include "bridge/signals.h"
#include "bridge/status_texts.h"
#include "exchange/watch.h"

namespace velmorad::bridge {

namespace {

constexpr uint16_t READ_LINE_SIZE = 254;
constexpr int32_t READ_LINE_TIMEOUT_MS = 500;

bool port_has_buffered_bytes(const Bridge& bridge) {
  return !bridge.port.lost && bridge.port.rx_start != bridge.port.rx_end;
}

// True when the POS or the authorizer has already given the next pass work: bytes
// from the port, or directory events. One poll that does not wait.
bool pass_work_waiting(const Bridge& bridge) {
  if (port_has_buffered_bytes(bridge)) return true;
  struct pollfd fds[2];
  nfds_t count = 0;
  const int watch_fd = exchange::exchange_watch_fd(bridge.exchange.watch);
  if (!bridge.port.lost && bridge.port.fd >= 0) fds[count++] = {bridge.port.fd, POLLIN, 0};
  if (watch_fd >= 0) fds[count++] = {watch_fd, POLLIN, 0};
  return count > 0 && poll(fds, count, 0) > 0;
}

// The terminal gets the changes of a pass at its end, after the pass's replies.
// When more work is already waiting, the next pass comes first and the changes go
// out with its own, so that terminal output never stands between a reply and the
// next one; held changes go out at the latest SCREEN_HOLD_MAX_MS after the first
// of them was held.
void send_screen_changes(Bridge& bridge, int64_t now_ms) {
  console::Renderer& renderer = bridge.renderer;
  const bool changes = bridge.screen.any_dirty || bridge.screen.pending_bells > 0;
  if (renderer.open && changes) {
    if (renderer.held_since_ms < 0) renderer.held_since_ms = now_ms;
    if (now_ms - renderer.held_since_ms < SCREEN_HOLD_MAX_MS && pass_work_waiting(bridge)) return;
  }
  console::renderer_flush(renderer, bridge.screen);
  renderer.held_since_ms = -1;
}

void read_terminal_input(Bridge& bridge) {
  std::string bytes;
  bool resized = false;
  console::renderer_read_input(bridge.renderer, bytes, resized);
  int64_t now = base::ms_clock();
  for (unsigned char byte : bytes) base::key_decoder_feed(bridge.keys, byte, now);
  if (resized) console::renderer_repaint(bridge.renderer, bridge.screen);
}

}  // namespace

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
      break;
    default:
      console::beep(bridge.screen);
      break;
  }
  return PASS_CONTINUE;
}

PassResult run_pass(Bridge& bridge) {
  base::key_decoder_expire(bridge.keys, base::ms_clock());
  if (base::key_waiting(bridge.keys) && act_on_key(bridge, base::read_key(bridge.keys)) == PASS_QUIT) {
    return PASS_QUIT;
  }

  if (!bridge.port.lost && link::port_rx_empty(bridge.port) == 0) {
    link::port_read_line(bridge.port, bridge.line_buffer, READ_LINE_SIZE, READ_LINE_TIMEOUT_MS);
    if (bridge.port.status >= 0) handle_pos_line(bridge, bridge.line_buffer, base::ms_clock());
  }
  // A port that has just come back has this pass to itself, so that "Serial port
  // restored" reaches the screen before a waiting answer or time-out covers it; the
  // next pass follows at once and sends them.
  if (watch_serial_port(bridge, base::ms_clock()) != PORT_WATCH_RESTORED) {
    poll_answer_file(bridge, base::ms_clock());
    check_request_deadline(bridge, base::ms_clock());
  }
  console::advance_marker(bridge.screen, bridge.marker, base::seconds_value());

  // The replies of this pass are out; only now does the terminal get the changes.
  send_screen_changes(bridge, base::ms_clock());
  return PASS_CONTINUE;
}

int64_t pass_wait_ms(const Bridge& bridge, int64_t now_ms) {
  if (base::key_waiting(bridge.keys) || port_has_buffered_bytes(bridge)) return 0;
  if (port_just_restored(bridge)) return 0;  // the answer and deadline steps are due
  int64_t due = now_ms + base::ms_until_next_second();
  due = std::min(due, exchange::exchange_watch_deadline(bridge.exchange.watch));
  const int64_t request_due = transaction_deadline(bridge.transaction);
  if (request_due > now_ms) due = std::min(due, request_due);
  int64_t key_due = base::key_decoder_deadline(bridge.keys);
  if (key_due >= 0) due = std::min(due, key_due);
  if (bridge.port.lost) due = std::min(due, port_retry_due(bridge));
  if (bridge.renderer.held_since_ms >= 0) {
    due = std::min(due, bridge.renderer.held_since_ms + SCREEN_HOLD_MAX_MS);
  }
  return std::max<int64_t>(0, due - now_ms);
}

void run_polling_loop(Bridge& bridge) {
  for (;;) {
    struct pollfd fds[4];
    nfds_t count = 0;
    const int input_fd = console::renderer_input_fd(bridge.renderer);
    const int signal_fd = shutdown_signal_fd();
    const int watch_fd = exchange::exchange_watch_fd(bridge.exchange.watch);
    const int port_fd = bridge.port.lost ? -1 : bridge.port.fd;
    for (int fd : {signal_fd, input_fd, port_fd, watch_fd}) {
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    }

    int64_t wait = pass_wait_ms(bridge, base::ms_clock());
    int ready = poll(fds, count, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) ready = 0;
    // A shutdown signal makes its descriptor readable (or interrupts the wait), so
    // a wake for anything else costs no look at it.
    bool signalled = ready < 0 || signal_fd < 0;
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].fd == signal_fd && fds[i].revents != 0) signalled = true;
    }
    if (signalled && shutdown_requested()) return;

    bool read_input = ready < 0;  // an interrupted wait may be a terminal resize
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == signal_fd) continue;
      if (fds[i].fd == input_fd) {
        // The operator's terminal is gone: nobody is left to press Alt-Esc.
        if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
        read_input = true;
      } else if (fds[i].fd == watch_fd) {
        exchange::exchange_watch_drain(bridge.exchange.watch, base::ms_clock());
      }
    }
    if (read_input) read_terminal_input(bridge);

    if (run_pass(bridge) == PASS_QUIT) return;
  }
}

}  // namespace velmorad::bridge
