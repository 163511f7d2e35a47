#include "bridge/executor.h"

#include <cstring>

#include "bridge/bridge.h"
#include "exchange/answer.h"
#include "exchange/request.h"
#include "exchange/watch.h"

namespace velmorad::bridge {

namespace {

using console::CURRENT_COLUMN;
using console::LAST_COLUMN;
constexpr int RESULT_ROW = 10;
constexpr int RESULT_COLUMN = 40;

Event event_at(EventKind kind, int64_t now_ms) {
  Event event;
  event.kind = kind;
  event.now_ms = now_ms;
  return event;
}

void draw_current(Bridge& bridge) {
  console::draw_record(bridge.screen, bridge.current_record, CURRENT_COLUMN, console::ROLE_TEXT);
}

void draw_both(Bridge& bridge) {
  draw_current(bridge);
  console::draw_record(bridge.screen, bridge.last_record, LAST_COLUMN, console::ROLE_TEXT);
}

void look_for_answer(Bridge& bridge, int64_t now_ms) {
  exchange::AnswerRead read = exchange::read_answer(bridge.exchange, bridge.paths, now_ms);
  Event event = event_at(EVENT_ANSWER_COMPLETE, now_ms);
  switch (read.kind) {
    case exchange::ANSWER_NONE:
      return;
    case exchange::ANSWER_SETTLING:
      event.kind = EVENT_ANSWER_SETTLING;
      event.since_ms = read.settling_since_ms;
      break;
    case exchange::ANSWER_UNREADABLE:
      event.kind = EVENT_ANSWER_UNREADABLE;
      break;
    case exchange::ANSWER_COMPLETE:
      event.line = read.line;
      break;
  }
  dispatch(bridge, event);
}

// A reply still being written is heard of once it is finished or given up.
void reply_result(Bridge& bridge, int16_t written, int64_t now_ms) {
  if (written == link::PORT_WRITE_PENDING) return;
  dispatch(bridge, event_at(written == link::PORT_SUCCESS ? EVENT_REPLY_DELIVERED
                                                          : EVENT_REPLY_NOT_DELIVERED,
                            now_ms));
}

void perform(Bridge& bridge, const Action& action, int64_t now_ms) {
  switch (action.kind) {
    case ACTION_STATUS:
      console::show_status(bridge.screen, action.text.c_str(), console::ROLE_STATUS);
      service_status(bridge.service, action.text);
      break;
    case ACTION_REPLY:
      reply_result(bridge, link::port_write_begin(bridge.port, action.text.c_str(), now_ms), now_ms);
      break;
    case ACTION_CHECK_BUSY: {
      Event event = event_at(EVENT_BUSY_RESULT, now_ms);
      event.busy = exchange::exchange_files_present(bridge.exchange.watch, bridge.paths, now_ms)
                       ? BUSY_YES
                       : BUSY_NO;
      dispatch(bridge, event);
      break;
    }
    case ACTION_WRITE_REQUEST: {
      const bool written = exchange::write_request_file(bridge.exchange.watch, bridge.paths,
                                                        action.line, now_ms);
      dispatch(bridge, event_at(written ? EVENT_REQUEST_WRITTEN : EVENT_REQUEST_FAILED, now_ms));
      break;
    }
    case ACTION_ACCEPT_RECORDS:
      bridge.last_record = bridge.current_record;
      bridge.current_record = action.record;
      draw_current(bridge);
      break;
    case ACTION_LOOK_FOR_ANSWER:
      look_for_answer(bridge, now_ms);
      break;
    case ACTION_CHECK_DEADLINE_FILES: {
      Event event = event_at(EVENT_DEADLINE, now_ms);
      event.request_present = exchange::timed_out_request_present(bridge.exchange, bridge.paths);
      event.answer_present =
          event.request_present && exchange::answer_waiting(bridge.exchange, bridge.paths);
      dispatch(bridge, event);
      break;
    }
    case ACTION_DELETE_TIMEOUT_FILES: {
      const bool deleted = exchange::delete_timeout_files(bridge.exchange, bridge.paths).deleted;
      dispatch(bridge, event_at(deleted ? EVENT_TIMEOUT_FILES_DELETED
                                        : EVENT_TIMEOUT_FILES_NOT_DELETED,
                                now_ms));
      break;
    }
    case ACTION_DELETE_ANSWER: {
      const bool deleted = exchange::delete_answer(bridge.exchange).deleted;
      dispatch(bridge, event_at(deleted ? EVENT_ANSWER_DELETED : EVENT_ANSWER_NOT_DELETED, now_ms));
      break;
    }
    case ACTION_FINISH_TRANSACTION:
      finish_transaction(bridge);
      break;
    case ACTION_SHOW_RESULT: {
      char result[64];
      exchange::format_result_line(action.text.c_str(), result, sizeof result);
      console::print_at(bridge.screen, RESULT_ROW, RESULT_COLUMN, console::ROLE_TEXT, "%s", result);
      break;
    }
  }
}

}  // namespace

void finish_transaction(Bridge& bridge) {
  bridge.last_record = bridge.current_record;
  std::memset(&bridge.current_record, 0, sizeof bridge.current_record);
  draw_both(bridge);
}

bool port_usable(const Bridge& bridge) { return !bridge.port.lost && bridge.port.fd >= 0; }

void dispatch(Bridge& bridge, const Event& event) {
  const Outcome outcome = transaction_step(bridge.transaction, event);
  for (std::size_t i = 0; i < outcome.count; ++i) perform(bridge, outcome.actions[i], event.now_ms);
}

void pos_line_step(Bridge& bridge, const char* line, int64_t now_ms) {
  Event event = event_at(EVENT_POS_LINE, now_ms);
  event.line = line;
  dispatch(bridge, event);
}

void answer_step(Bridge& bridge, int64_t now_ms) {
  exchange::exchange_watch_refresh(bridge.exchange.watch, now_ms);
  if (port_usable(bridge)) look_for_answer(bridge, now_ms);
  exchange::answer_looked(bridge.exchange, now_ms, bridge.transaction.link_state == LINK_PENDING);
}

void deadline_step(Bridge& bridge, int64_t now_ms) {
  if (!port_usable(bridge)) return;
  exchange::exchange_watch_refresh(bridge.exchange.watch, now_ms);
  dispatch(bridge, event_at(EVENT_PASS, now_ms));
}

void continue_reply(Bridge& bridge, int64_t now_ms) {
  if (!link::port_write_pending(bridge.port)) return;
  reply_result(bridge, link::port_write_more(bridge.port, now_ms), now_ms);
}

void handle_pos_line(Bridge& bridge, const char* line, int64_t now_ms) {
  exchange::exchange_watch_drain(bridge.exchange.watch, now_ms);
  pos_line_step(bridge, line, now_ms);
}

void poll_answer_file(Bridge& bridge, int64_t now_ms) {
  exchange::exchange_watch_drain(bridge.exchange.watch, now_ms);
  answer_step(bridge, now_ms);
}

void check_request_deadline(Bridge& bridge, int64_t now_ms) {
  exchange::exchange_watch_drain(bridge.exchange.watch, now_ms);
  deadline_step(bridge, now_ms);
}

}  // namespace velmorad::bridge
