/*
 * Takes finished results out of the exchange and turns each into one transaction event for
 * queue_event. forward_exchange_results walks them in order, forward_result picks the event by the
 * kind of result, and helpers map the busy, answer and deletion cases. No state is kept here. A
 * complete answer's event borrows its line from the result, so the result has to live until
 * queue_event has copied it.
 */
#include "bridge/exchange_events.h"

#include <vector>

#include "bridge/bridge.h"
#include "bridge/executor.h"

namespace velmorad::bridge {

namespace {

// The transaction keeps the answer line it relays in a room of its own.
static_assert(exchange::ANSWER_LINE_LIMIT < ANSWER_TEXT_SIZE,
              "the transaction has room for every answer line the exchange takes");

BusyResult busy_event(exchange::BusyLooked busy) {
  switch (busy) {
    case exchange::LOOKED_FREE: return BUSY_NO;
    case exchange::LOOKED_BUSY: return BUSY_YES;
    case exchange::LOOKED_FAILED: return BUSY_UNKNOWN;
    case exchange::LOOKED_LATE: return BUSY_LATE;
    case exchange::LOOKED_MOVED: return BUSY_MOVED;
    case exchange::LOOKED_NO_DIRECTORY: return BUSY_NO_DIRECTORY;
  }
  // A value outside the listed ones counts as unknown, not as free.
  return BUSY_UNKNOWN;
}

// The complete kind is set first and the other two states overwrite it. The length goes along with
// the line because the bytes read may include a NUL, at which strlen would stop short.
Event answer_event(const exchange::ExchangeResult& result, int64_t now_ms) {
  Event event = event_of(EVENT_ANSWER_COMPLETE, now_ms);
  switch (result.answer_state) {
    case exchange::ANSWER_COMPLETE:
      event.line = result.answer.line;
      event.line_length = static_cast<int64_t>(result.answer.length);
      break;
    case exchange::ANSWER_UNREADABLE:
      event.kind = EVENT_ANSWER_UNREADABLE;
      event.error = result.error;
      break;
    case exchange::ANSWER_SETTLING:
      event.kind = EVENT_ANSWER_SETTLING;
      event.since_ms = result.since_ms;
      break;
  }
  return event;
}

// The result of one deletion, as the event of its own kind. The journal names the
// file and the reason when something stayed.
Event deletion_event(const Bridge& bridge, const exchange::ExchangeResult& result, int64_t now_ms) {
  Event event;
  if (result.deletion == exchange::DELETING_ANSWER) {
    event = event_of(result.clean ? EVENT_ANSWER_DELETED : EVENT_ANSWER_NOT_DELETED, now_ms);
    event.path = bridge.paths.answer;
  } else {
    // Failure is tested first. With clean true, request_removed false and request_gone true the
    // event is EVENT_TIMEOUT_REQUEST_GONE; with request_removed true it is
    // EVENT_TIMEOUT_FILES_DELETED whatever request_gone says.
    event = event_of(!result.clean                                ? EVENT_TIMEOUT_FILES_NOT_DELETED
                     : !result.request_removed && result.request_gone ? EVENT_TIMEOUT_REQUEST_GONE
                                                                      : EVENT_TIMEOUT_FILES_DELETED,
                     now_ms);
    event.path = bridge.paths.request;
  }
  if (!result.clean) event.error = result.error;
  return event;
}

// One result of the exchange, as the event the transaction hears.
void forward_result(Bridge& bridge, const exchange::ExchangeResult& result, int64_t now_ms) {
  // This starting kind serves RESULT_LOOK_STATE as it stands; the other cases change the kind or
  // replace the whole event.
  Event event = event_of(EVENT_DIRECTORY_STATE, now_ms);
  switch (result.kind) {
    case exchange::RESULT_LOOK_STATE:
      // Every one goes to the step, which says only what changes its word.
      event.error = result.error;
      event.directory_absent = result.directory_absent;
      break;
    case exchange::RESULT_DIRECTORY_REPLACED:
      event.kind = EVENT_DIRECTORY_REPLACED;
      break;
    case exchange::RESULT_BUSY:
      event.kind = EVENT_BUSY_RESULT;
      event.busy = busy_event(result.busy);
      break;
    case exchange::RESULT_REQUEST:
      event.kind = result.error == 0 ? EVENT_REQUEST_WRITTEN : EVENT_REQUEST_FAILED;
      event.error = result.error;
      event.path = bridge.paths.request;
      break;
    case exchange::RESULT_ANSWER:
      event = answer_event(result, now_ms);
      break;
    case exchange::RESULT_DEADLINE_LOOK:
      event.kind = EVENT_DEADLINE;
      event.error = result.error;
      event.directory_absent = result.directory_absent;
      event.request_present = result.request_present;
      event.answer_present = result.answer_present;
      break;
    case exchange::RESULT_DELETED:
      event = deletion_event(bridge, result, now_ms);
      break;
  }
  queue_event(bridge, event);
}

}  // namespace

// The results go into a vector of this call's own because queue_event may run actions that call
// this function again. Outside a drain, if the first of two results leads to an action that brings
// a third, the step hears first, third, second; inside a drain the events are only appended.
void forward_exchange_results(Bridge& bridge, int64_t now_ms) {
  std::vector<exchange::ExchangeResult> results;
  exchange::exchange_take_results(bridge.exchange, results);
  for (const exchange::ExchangeResult& result : results) forward_result(bridge, result, now_ms);
}


}  // namespace velmorad::bridge
