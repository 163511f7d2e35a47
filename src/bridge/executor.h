// Carries out what the transaction's step function asks for, through the port, the
// exchange files and the screen, and feeds the results back to it as events. For
// now every piece of exchange work is done at once and its result fed straight back.
#pragma once

#include <cstdint>

#include "bridge/transaction.h"

namespace velmorad::bridge {

struct Bridge;

// One event through the step function, and every action of its outcome carried
// out, the results of those actions fed back in turn.
void dispatch(Bridge& bridge, const Event& event);

// A line from the POS (without its CR LF), with the directory as the loop's wake
// has read its events.
void pos_line_step(Bridge& bridge, const char* line, int64_t now_ms);
// pos_line_step, answer_step and deadline_step with the directory's pending events
// read first, for callers outside the loop, which has read them on its wake.
void handle_pos_line(Bridge& bridge, const char* line, int64_t now_ms);
void poll_answer_file(Bridge& bridge, int64_t now_ms);
void check_request_deadline(Bridge& bridge, int64_t now_ms);

// The current record moved over the last, the current cleared, both redrawn.
void finish_transaction(Bridge& bridge);

// The loop's steps of a pass, which take the directory's events as the loop has
// read them: the answer looked at and relayed (with a usable port); an owed reply
// sent, or a request past its deadline timed out (with a usable port).
void answer_step(Bridge& bridge, int64_t now_ms);
void deadline_step(Bridge& bridge, int64_t now_ms);
// A reply the driver has taken part of goes on; once finished, or given up, the
// transaction hears of it.
void continue_reply(Bridge& bridge, int64_t now_ms);

// True while the port can carry a reply.
bool port_usable(const Bridge& bridge);

}  // namespace velmorad::bridge
