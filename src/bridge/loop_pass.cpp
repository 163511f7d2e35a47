// A pass of the bridge's steps and the times it waits for: the part of the loop
// that both platforms' waits share (loop.cpp polls on Linux, loop_win32.cpp
// waits on handles on Windows).
#include "bridge/loop.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/deadline.h"
#include "bridge/bridge.h"
#include "bridge/executor.h"
#include "bridge/port_recovery.h"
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

// True when the bytes the port holds can be framed now: not while a reply waits.
bool line_work_waiting(const Bridge& bridge) {
  return link::port_has_buffered_bytes(bridge.port) && !link::port_write_pending(bridge.port);
}

}  // namespace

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

}  // namespace velmorad::bridge
