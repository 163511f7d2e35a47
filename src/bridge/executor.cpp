/*
 * Runs transaction events through transaction_step one at a time and carries out the actions it
 * returns on the screen, the port, the exchange and the journal. queue_event adds an event and
 * drain_events steps it; perform then forwards whatever the exchange brought, which queues further
 * events for the same drain. The pass functions answer_step, deadline_step and continue_reply feed
 * that queue from outside. The state lives in Bridge, where the queue's draining flag keeps one
 * step from starting inside another.
 */
#include "bridge/executor.h"

#include <cassert>
#include <cstring>
#include <string>

#include "bridge/bridge.h"
#include "bridge/exchange_events.h"
#include "bridge/journal.h"
#include "bridge/journal_entry.h"

namespace velmorad::bridge {

namespace {

using console::CURRENT_COLUMN;
using console::LAST_COLUMN;

void draw_current(Bridge& bridge) {
  console::draw_record(bridge.screen, bridge.current_record, CURRENT_COLUMN, console::ROLE_TEXT);
}

void draw_both(Bridge& bridge) {
  draw_current(bridge);
  console::draw_record(bridge.screen, bridge.last_record, LAST_COLUMN, console::ROLE_TEXT);
}

bool request_waits(const Bridge& bridge) { return bridge.transaction.link_state == LINK_PENDING; }

// False while a reply is still being written, though port_usable may be true then;
// exchange_look_due hands over both so that the two states stay distinct.
bool can_act(const Bridge& bridge) {
  return port_usable(bridge) && !link::port_write_pending(bridge.port);
}

// A reply still being written is heard of once it is finished or given up.
void reply_result(Bridge& bridge, int16_t written, int64_t now_ms) {
  if (written == link::PORT_WRITE_PENDING) return;
  // An answer the line did not take waits in its file: the next pass looks again.
  if (written != link::PORT_SUCCESS) exchange::exchange_answer_not_taken(bridge.exchange);
  queue_event(bridge, event_of(written == link::PORT_SUCCESS ? EVENT_REPLY_DELIVERED
                                                            : EVENT_REPLY_NOT_DELIVERED,
                               now_ms));
}

void perform(Bridge& bridge, const Action& action, int64_t now_ms) {
  exchange::Exchange& directory = bridge.exchange;
  switch (action.kind) {
    case ACTION_STATUS:
      console::show_status(bridge.screen, action.text, console::ROLE_STATUS);
      service_status(bridge.service, action.text);
      break;
    case ACTION_REPLY:
      reply_result(bridge, link::port_write_begin(bridge.port, action.text, now_ms), now_ms);
      break;
    case ACTION_CHECK_BUSY:
      exchange::exchange_check_busy(directory, now_ms);
      break;
    case ACTION_WRITE_REQUEST:
      exchange::exchange_write_request(directory, action.line, std::strlen(action.line));
      break;
    case ACTION_ACCEPT_RECORDS:
      bridge.last_record = bridge.current_record;
      bridge.current_record = *action.record;
      draw_current(bridge);
      break;
    case ACTION_LOOK_FOR_ANSWER:
      exchange::exchange_look_for_answer(directory, now_ms);
      break;
    case ACTION_CHECK_DEADLINE_FILES:
      exchange::exchange_check_deadline_files(directory, request_waits(bridge), now_ms);
      break;
    case ACTION_DELETE_TIMEOUT_FILES:
      exchange::exchange_delete(directory, exchange::DELETING_TIMEOUT_FILES);
      break;
    case ACTION_DELETE_ANSWER:
      exchange::exchange_delete(directory, exchange::DELETING_ANSWER);
      break;
    case ACTION_FINISH_TRANSACTION:
      finish_transaction(bridge);
      break;
    case ACTION_SHOW_RESULT:
      console::show_result(bridge.screen, action.text);
      break;
    case ACTION_LOG:
      // The text is passed as an argument, not as the format, so a percent sign in it is printed
      // as it stands.
      journal_with(action.priority, journal_entry_fields(action.entry), "%s",
                   journal_entry_text(action.entry).c_str());
      break;
  }
  // Runs after each action, also those that leave the exchange alone. perform is called only from
  // the drain, so events queued here wait until the remaining actions of this outcome are done.
  forward_exchange_results(bridge, now_ms);
}

}  // namespace

void finish_transaction(Bridge& bridge) {
  bridge.last_record = bridge.current_record;
  // Cleared as raw bytes after the copy above, so the record type has to stay plain data.
  std::memset(&bridge.current_record, 0, sizeof bridge.current_record);
  draw_both(bridge);
}

bool port_usable(const Bridge& bridge) { return link::port_usable(bridge.port); }

void queue_event(Bridge& bridge, const Event& event) {
  EventQueue& queue = bridge.events;
  // A POS line is queued as a bare pointer to the caller's bytes, so it has to be stepped before
  // this call returns, which does not happen inside a running drain. With NDEBUG the check is gone
  // and callers must keep to this themselves.
  assert(event.kind != EVENT_POS_LINE || !queue.draining);
  queue.waiting.emplace_back();
  QueuedEvent& queued = queue.waiting.back();
  queued.event = event;
  if (event.kind == EVENT_ANSWER_COMPLETE && event.line != nullptr) {
    // All the bytes read, a NUL among them included.
    const std::size_t length = event.line_length >= 0 ? static_cast<std::size_t>(event.line_length)
                                                      : std::strlen(event.line);
    queued.line.assign(event.line, length);
    // queued.event.line still points at the caller's bytes; this flag makes the drain use the copy
    // instead.
    queued.owns_line = true;
  }
  drain_events(bridge);
}

void drain_events(Bridge& bridge) {
  EventQueue& queue = bridge.events;
  if (queue.draining) return;  // an action's event: its turn comes after this outcome
  queue.draining = true;
  while (queue.head < queue.waiting.size()) {
    // Taken out first: the actions below add to the queue, which may move it.
    QueuedEvent& next = queue.waiting[queue.head++];
    Event event = next.event;
    const std::string line = std::move(next.line);
    // Points into the local string, which lives until the outcome's actions are done, not into the
    // queue entry, which may move when an action adds an event.
    if (next.owns_line) event.line = line.c_str();
    const Outcome outcome = transaction_step(bridge.transaction, event);
    for (std::size_t i = 0; i < outcome.count; ++i) perform(bridge, outcome.actions[i], event.now_ms);
  }
  // Emptying the queue and resetting head belong together: with three events done and head left at
  // 3, the next event, at index 0, would be cleared without a step.
  queue.waiting.clear();
  queue.head = 0;
  queue.draining = false;
}

void pos_line_step(Bridge& bridge, const char* line, int64_t now_ms) {
  Event event = event_of(EVENT_POS_LINE, now_ms);
  event.line = line;
  queue_event(bridge, event);
}

void take_exchange_news(Bridge& bridge, bool view_news, bool worker_news) {
  exchange::exchange_take_news(bridge.exchange, view_news, worker_news);
}

// Each part's results reach the step before the next part looks: a part that finds
// the directory replaced, or an answer, has been acted on by then.
void answer_step(Bridge& bridge, int64_t now_ms) {
  if (!port_usable(bridge)) return;
  exchange::Exchange& directory = bridge.exchange;
  exchange::exchange_watch_outstanding(directory, now_ms);
  forward_exchange_results(bridge, now_ms);
  exchange::exchange_see_directory(directory);
  forward_exchange_results(bridge, now_ms);
  // The port is asked first, so nothing more is acted on once relaying an answer has left a reply
  // half written; what remains waits for a later pass.
  while (!link::port_write_pending(bridge.port) && exchange::exchange_act_on_one(directory, now_ms)) {
    forward_exchange_results(bridge, now_ms);
  }
  if (link::port_write_pending(bridge.port)) return;
  exchange::exchange_check_directory(directory, request_waits(bridge), now_ms);
  forward_exchange_results(bridge, now_ms);
  exchange::exchange_pass_looks(directory, request_waits(bridge), now_ms);
  forward_exchange_results(bridge, now_ms);
}

void deadline_step(Bridge& bridge, int64_t now_ms) {
  if (!port_usable(bridge)) return;
  // No deadline is compared here: the step gets the time in EVENT_PASS and decides.
  queue_event(bridge, event_of(EVENT_PASS, now_ms));
}

void continue_reply(Bridge& bridge, int64_t now_ms) {
  if (!link::port_write_pending(bridge.port)) return;
  // If the write is still pending after this, reply_result queues nothing and a later call goes on
  // with it.
  reply_result(bridge, link::port_write_more(bridge.port, now_ms), now_ms);
}

int64_t exchange_look_due(const Bridge& bridge, int64_t now_ms) {
  return exchange::exchange_look_due(bridge.exchange, can_act(bridge), port_usable(bridge),
                                     request_waits(bridge), now_ms);
}

int64_t exchange_settle_due(const Bridge& bridge) {
  return exchange::exchange_settle_due(bridge.exchange, can_act(bridge));
}

void handle_pos_line(Bridge& bridge, const char* line, int64_t now_ms) {
  take_exchange_news(bridge);
  pos_line_step(bridge, line, now_ms);
}

void poll_answer_file(Bridge& bridge, int64_t now_ms) {
  take_exchange_news(bridge);
  answer_step(bridge, now_ms);
}

void check_request_deadline(Bridge& bridge, int64_t now_ms) {
  take_exchange_news(bridge);
  // The news just taken has not been forwarded yet, so the step hears the pass event first;
  // results from that news follow with the first action or a later forward_exchange_results.
  deadline_step(bridge, now_ms);
}

}  // namespace velmorad::bridge
