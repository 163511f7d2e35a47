// The answer file and the timed-out request: narrow looks, reads and deletions on
// the exchange paths. What the POS is told about them is decided above this layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/paths.h"
#include "exchange/state.h"

namespace velmorad::exchange {

constexpr std::size_t ANSWER_LINE_MAX = 254;  // characters of the answer line sent

enum AnswerKind {
  ANSWER_NONE,        // no answer, or only one already acted on
  ANSWER_SETTLING,    // an answer without its first LF that may still be written
  ANSWER_COMPLETE,    // `line` holds the first line, its LF kept when it had one
  ANSWER_UNREADABLE,  // an answer that cannot be opened or read, or is empty
};

struct AnswerRead {
  AnswerKind kind = ANSWER_NONE;
  char line[ANSWER_LINE_MAX + 1] = {};
  int64_t settling_since_ms = -1;  // ANSWER_SETTLING: its size unchanged since then
};

// The result of deleting exchange files: `error` is the errno of a file that stayed.
struct DeleteResult {
  bool deleted = true;
  int error = 0;
};

// Looks for the answer among the watched names and reads its first line as a DOS
// text file gives it (CR dropped, Ctrl-Z ends the file, the line ends after its
// first LF or 254 characters). An answer without its LF counts as complete once its
// size has stayed the same for its stable time. Remembers the path for delete_answer.
AnswerRead read_answer(ExchangeState& state, const ExchangePaths& paths, int64_t now_ms);

// True when an answer not yet acted on is there (no read).
bool answer_waiting(ExchangeState& state, const ExchangePaths& paths);

// Deletes the answer that read_answer found. One that stays is remembered by its
// identity and not acted on again.
DeleteResult delete_answer(ExchangeState& state);

// True when a request file is there that has not been timed out already.
bool timed_out_request_present(ExchangeState& state, const ExchangePaths& paths);

// Deletes the request that timed_out_request_present found and the hold file. A
// request that stays is remembered and not timed out again.
DeleteResult delete_timeout_files(ExchangeState& state, const ExchangePaths& paths);

// Tells the watch that the answer has been looked at `now_ms`, and whether an
// answer is awaited (a request with the authorizer): it schedules its next look.
void answer_looked(ExchangeState& state, int64_t now_ms, bool awaited);

// The result line for an answer line as read from the file (its LF included when
// it had one): "    Result: %-20.20s" when the status letter is N, else
// "    Result: APPROVED %-15.15s", with the text between the status letter and the
// last two characters.
void format_result_line(const char* answer_line, char* out, std::size_t out_size);

}  // namespace velmorad::exchange
