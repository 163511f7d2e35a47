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

// A line from the POS (without its CR LF).
void handle_pos_line(Bridge& bridge, const char* line, int64_t now_ms);
// The answer step of a pass: the watched names brought up to date, then, with a
// usable port, the answer looked at and relayed.
void poll_answer_file(Bridge& bridge, int64_t now_ms);
// The deadline step of a pass, with a usable port: an owed reply goes out, or a
// request past its deadline is timed out.
void check_request_deadline(Bridge& bridge, int64_t now_ms);

// The current record moved over the last, the current cleared, both redrawn.
void finish_transaction(Bridge& bridge);

// True while the port can carry a reply.
bool port_usable(const Bridge& bridge);

}  // namespace velmorad::bridge
