// The answer relay, the request time-out and the end of every transaction.
#pragma once

#include <cstddef>

namespace velmorad::bridge {
struct Bridge;
}

namespace velmorad::exchange {

void poll_answer_file(bridge::Bridge& bridge);
void check_request_deadline(bridge::Bridge& bridge);
bool request_timed_out(bridge::Bridge& bridge);
void relay_answer_file(bridge::Bridge& bridge);
void finish_transaction(bridge::Bridge& bridge);

// The result line for an answer line as read from the file (its LF included when
// it had one): "    Result: %-20.20s" when the status letter is N, else
// "    Result: APPROVED %-15.15s", with the text between the status letter and the
// last two characters.
void format_result_line(const char* answer_line, char* out, std::size_t out_size);

}  // namespace velmorad::exchange
