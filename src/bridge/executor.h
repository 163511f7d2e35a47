// Carries out what the transaction's step function asks for, through the port, the
// exchange (exchange/exchange.h), the screen, the journal and the service manager,
// and feeds what comes back to it as events, through the queue.
//
// The exchange's results are taken the same way whichever way it does its work:
// after each action, and in the pass's own steps, every result it has brought
// becomes one event (exchange_events.h). When the directory is looked at, and how, is the exchange's;
// what a result means for the POS is the step's.
#pragma once

#include <cstdint>

#include "bridge/transaction.h"

namespace velmorad::bridge {

struct Bridge;

// An event for the step function. Outside the queue's drain it is taken at once,
// with whatever its actions bring; an action's own result waits its turn, after
// the rest of the outcome it came from.
void queue_event(Bridge& bridge, const Event& event);
// Each queued event through one step, each action of its outcome carried out once,
// in the order the step gave, until none is left.
void drain_events(Bridge& bridge);

// A line from the POS (without its CR LF), with the directory as the loop's wake
// has read its events.
void pos_line_step(Bridge& bridge, const char* line, int64_t now_ms);
// pos_line_step, answer_step and deadline_step with the directory's pending events
// and the worker's results taken first, for callers outside the loop, which has
// taken them on its wake.
void handle_pos_line(Bridge& bridge, const char* line, int64_t now_ms);
void poll_answer_file(Bridge& bridge, int64_t now_ms);
void check_request_deadline(Bridge& bridge, int64_t now_ms);

// The directory's pending events read and the worker's finished jobs taken: the
// loop's handling of their descriptors, of those that are readable.
void take_exchange_news(Bridge& bridge, bool view_news = true, bool worker_news = true);

// The current record moved over the last, the current cleared, both redrawn.
void finish_transaction(Bridge& bridge);

// The loop's steps of a pass, which take the directory's events as the loop has
// read them: the worker's results acted on and the answer looked at and relayed
// (with a usable port); an owed reply sent, or a request past its deadline timed
// out (with a usable port).
void answer_step(Bridge& bridge, int64_t now_ms);
void deadline_step(Bridge& bridge, int64_t now_ms);
// A reply the driver has taken part of goes on; once finished, or given up, the
// transaction hears of it.
void continue_reply(Bridge& bridge, int64_t now_ms);

// When the exchange work next wants a pass, and when an answer without its line end
// completes if nothing changes (NO_DEADLINE: never).
int64_t exchange_look_due(const Bridge& bridge, int64_t now_ms);
int64_t exchange_settle_due(const Bridge& bridge);

// True while the port can carry a reply.
bool port_usable(const Bridge& bridge);

}  // namespace velmorad::bridge
