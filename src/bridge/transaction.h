// The transaction with the POS and the authorizer as one step function: every rule
// of what the POS is told, what the status line says and which exchange file is
// written or deleted lives here. It does no I/O and reads no clock: the events
// carry the time and the results of the exchange work that earlier actions asked
// for, and the executor carries the actions out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "base/deadline.h"
#include "base/records.h"
#include "bridge/journal.h"
#include "link/protocol.h"

namespace velmorad::bridge {

enum LinkState : int16_t {
  LINK_IDLE = 0,     // waiting for "RDY"
  LINK_READY = 1,    // "ICOK" sent; the next line is the request line
  LINK_PENDING = 2,  // request written and "ICPROCESS" sent
  // The request line taken and its file on the way: no reply yet. "ICPROCESS"
  // follows only once the file is in place, "ERR" only once it never will be, and
  // any other line meanwhile is answered "ERR" without being taken as a request.
  LINK_WRITING = 3,
};

// What a reply is, which says what follows once the line has taken it.
enum ReplyKind : uint8_t {
  REPLYING_NONE,
  REPLYING_DIALOGUE,   // ICOK, BUSY, ERR, ICPROCESS: the link moves to `next`
  REPLYING_ASIDE,      // ERR to a line while a request is written: the link stays
  REPLYING_ANSWER,     // the answer's first line: the answer file goes, the result shows
  REPLYING_POS_ERROR,  // an answer that could not be read: the answer file goes
  REPLYING_TIMEOUT,    // the request timed out; its files are gone
};

struct Reply {
  ReplyKind kind = REPLYING_NONE;
  // One of the replies' constants; null for REPLYING_ANSWER, whose text is the
  // transaction's `answer_line` (reply_text).
  const char* text = "";
  LinkState next = LINK_IDLE;  // for REPLYING_DIALOGUE
};

// The room for an answer's first line and its NUL: the exchange takes no more of
// it (executor.cpp holds it to that).
constexpr std::size_t ANSWER_TEXT_SIZE = 255;

// An answer that arrives without its line end may hold the time-out off while it
// is written, but no longer than this past the request deadline: a writer that
// never finishes its line must not keep the POS from its final word.
constexpr int64_t ANSWER_SETTLE_LIMIT_MS = 5000;
// How often a deletion that failed is tried again.
constexpr int64_t DELETE_RETRY_MS = 500;

// A request line as it was accepted, kept from its parse to its final word: what
// the screen and the journal show of it, the card no more than its last four. The
// journal's texts are printable ASCII, each ended by its NUL.
struct AcceptedRequest {
  base::TransactionRecord record{};  // the first six fields, the Account # masked
  char type[link::FIELD_WIDTH] = {};
  char amount[link::FIELD_WIDTH] = {};
  char card_last4[5] = {};  // empty when the account has four characters or fewer
};

// Where the time-out's withdrawal of a request stands. The exchange layer keeps a
// file that could not be deleted from being acted on again.
enum WithdrawalPhase : uint8_t {
  WITHDRAWAL_NONE = 0,
  // Withdrawing at the deadline: the request and hold files' deletion asked, its
  // result not back. TIMEOUT follows only a deletion that removed the request.
  WITHDRAWING_AT_DEADLINE = 1,
  // TIMEOUT given, but the request stayed: deleted again from retry_due_ms on, and
  // "BUSY" to "RDY" while it stays.
  WITHDRAWAL_DUE = 2,
  WITHDRAWAL_RETRYING = 3,  // one of those deletions asked, its result not back
};

// Where the deletion of an answer already relayed stands.
enum AnswerDeletionPhase : uint8_t {
  ANSWER_DELETION_NONE = 0,
  ANSWER_BEING_DELETED = 1,      // its line went to the POS; the deletion asked, not back
  ANSWER_DELETION_DUE = 2,       // it stayed: deleted again from retry_due_ms on, "BUSY" meanwhile
  ANSWER_DELETION_RETRYING = 3,  // one of those deletions asked, its result not back
};

struct Transaction {
  LinkState link_state = LINK_IDLE;
  int64_t request_timeout_ms = 0;  // from the settings
  int64_t request_deadline = 0;    // ms_clock value; armed at start-up and on acceptance
  // The reply last handed to the line, until the line says whether it took it.
  Reply in_flight;
  // A reply the line did not take, sent again on the next pass that can write.
  // The link stays where it was until then.
  bool owed = false;
  Reply owed_reply;
  // The request line's fields between the parse and the written request file; the
  // Account # row is wiped as soon as it has been shown masked.
  link::FieldTable fields{};
  // The request being written, or the last one written.
  AcceptedRequest accepted;
  // An answer without its first line end yet, seen since then (-1: none).
  int64_t answer_settling_since_ms = -1;
  // A transaction the bridge accepted and the POS has not had its final word on,
  // and when it was accepted (kept after its end, for what comes late).
  bool open = false;
  int64_t accepted_ms = -1;
  // Where the time-out's deletion of the request and hold files stands.
  WithdrawalPhase withdrawal = WITHDRAWAL_NONE;
  // The POS was told TIMEOUT and no answer has come since: an answer now is late.
  bool timed_out = false;
  // The open transaction's request was taken without an answer by its deadline,
  // and the operator was told so.
  bool taken_warned = false;
  // The open transaction's directory was replaced under it, and the operator was
  // told so.
  bool replaced_warned = false;
  // What the operator was last told of the directory's looks: 0 nothing (or that
  // they work again), an errno, -1 not answering; and in words, for the status
  // line and the journal.
  int directory_fault = 0;
  char directory_fault_text[96] = {};
  // The line of the answer last relayed, or being relayed: the reply in flight's
  // text while it is an answer, and what the result line and the journal read.
  char answer_line[ANSWER_TEXT_SIZE] = {};
  // Where the deletion of an answer already relayed stands.
  AnswerDeletionPhase answer_deletion = ANSWER_DELETION_NONE;
  // When a deletion that failed (a withdrawal's, or an answer's) is next tried. The
  // request goes first, and one such try at a time: on a share its result may come
  // passes later.
  int64_t retry_due_ms = base::NO_DEADLINE;
};

// What the busy look before a reply to "RDY" found.
enum BusyResult : uint8_t {
  BUSY_NO,            // no exchange file
  BUSY_YES,           // an exchange file
  BUSY_UNKNOWN,       // the directory could not be looked at (an error, a look still out)
  BUSY_LATE,          // the look did not come back in time
  BUSY_MOVED,         // the directory is another one since the last look: its listing is stale
  BUSY_NO_DIRECTORY,  // a directory on a local disk that is not there
};

enum EventKind : uint8_t {
  EVENT_POS_LINE,                     // `line`: a line from the POS without its CR LF
  EVENT_BUSY_RESULT,                  // `busy`: exchange files present
  EVENT_REQUEST_WRITTEN,              // the request file is in place
  EVENT_REQUEST_FAILED,               // no request file was written
  EVENT_ANSWER_COMPLETE,              // `line`: the answer's first line (its LF kept),
                                      // complete; empty when it ended before a character
  EVENT_ANSWER_UNREADABLE,            // an answer file that cannot be read: `error`
  EVENT_ANSWER_SETTLING,              // an answer without its line end, since `since_ms`
  EVENT_PASS,                         // a pass with a usable port: owed replies, deadline
  EVENT_DEADLINE,                     // the deadline passed: `request_present`, `answer_present`
  EVENT_TIMEOUT_FILES_DELETED,        // request and hold files gone
  EVENT_TIMEOUT_FILES_NOT_DELETED,    // the request file is still there
  EVENT_TIMEOUT_REQUEST_GONE,         // nothing left, but the request was gone before
                                      // the deletion came to it: taken, not removed
  EVENT_DIRECTORY_REPLACED,           // the directory is another one than before
  EVENT_DIRECTORY_STATE,              // `error`: the directory's looks now fail with this
                                      // errno, -1 they do not answer, 0 they work
  EVENT_ANSWER_DELETED,
  EVENT_ANSWER_NOT_DELETED,
  EVENT_PORT_LOST,
  EVENT_PORT_BACK,
  EVENT_REPLY_DELIVERED,              // the line took the reply in flight
  EVENT_REPLY_NOT_DELIVERED,          // the line did not take it (lost, or gave up)
};

struct Event {
  EventKind kind = EVENT_PASS;
  int64_t now_ms = 0;
  // EVENT_POS_LINE, EVENT_ANSWER_COMPLETE: borrowed for the length of the step and
  // the actions it returns (a request line carries the card number: never copied).
  const char* line = "";
  BusyResult busy = BUSY_NO;
  bool request_present = false;
  bool answer_present = false;
  int64_t since_ms = -1;
  // EVENT_ANSWER_COMPLETE: the bytes of the line as read, which may hold a NUL
  // before its end (-1: as long as `line` is as a C string).
  int64_t line_length = -1;
  // EVENT_REQUEST_FAILED and the *_NOT_DELETED events: the system's reason (0 when
  // not known) and the file's path (borrowed; null when not known). EVENT_DEADLINE
  // and EVENT_DIRECTORY_STATE: the look's error, 0 when it found what is there.
  int error = 0;
  const char* path = nullptr;
  // EVENT_DIRECTORY_STATE and EVENT_DEADLINE: `error` says the directory is not
  // there, on a file system of this machine's.
  bool directory_absent = false;
};

// An event of `kind` at `now_ms`, the rest as a default Event has it.
inline Event event_of(EventKind kind, int64_t now_ms) {
  Event event;
  event.kind = kind;
  event.now_ms = now_ms;
  return event;
}

enum ActionKind : uint8_t {
  ACTION_STATUS,                // `text` on the status line
  ACTION_REPLY,                 // `text` to the POS; the result comes back as an event
  ACTION_CHECK_BUSY,            // -> EVENT_BUSY_RESULT
  ACTION_WRITE_REQUEST,         // `line` as the request file -> EVENT_REQUEST_WRITTEN/FAILED
  ACTION_ACCEPT_RECORDS,        // current record over the last, `record` as current, drawn
  ACTION_LOOK_FOR_ANSWER,       // -> EVENT_ANSWER_COMPLETE/UNREADABLE/SETTLING, or nothing
  ACTION_CHECK_DEADLINE_FILES,  // -> EVENT_DEADLINE
  ACTION_DELETE_TIMEOUT_FILES,  // -> EVENT_TIMEOUT_FILES_DELETED/NOT_DELETED/REQUEST_GONE
  ACTION_DELETE_ANSWER,         // -> EVENT_ANSWER_DELETED/NOT_DELETED
  ACTION_FINISH_TRANSACTION,    // current record over the last, current cleared, both drawn
  ACTION_SHOW_RESULT,           // the result line for the answer line `text`
  ACTION_LOG,                   // `entry` into the journal at `priority`
};

// Which sentence a journal entry of the transaction's is; its words are put
// together only when it is written (journal_entry.h).
enum JournalText : uint8_t {
  ENTRY_ACCEPTED,                // "Transaction accepted: type ..., amount ..., card ..."
  ENTRY_REQUEST_NOT_WRITTEN,     // "Request file not written", the file and the reason
  ENTRY_ENDED,                   // "Transaction approved: ...", declined, POS ERROR; after
  ENTRY_ANSWER_AFTER_TIMEOUT,    // "Answer came after TIMEOUT and was sent to the POS"; after
  ENTRY_TIMED_OUT,               // "Transaction timed out: TIMEOUT sent", after
  ENTRY_TAKEN_UNANSWERED,        // taken, no answer by the deadline, waited for; after
  ENTRY_SETTLE_LIMIT,            // an answer still without its line end: timed out
  ENTRY_TAKEN_BEFORE_WITHDRAWN,  // a timed-out request the authorizer took all the same
  ENTRY_WITHDRAWN,               // "Timed-out request withdrawn"
  ENTRY_NOT_WITHDRAWN,           // it could not be: the file and the reason; tried again
  ENTRY_ANSWER_DELETED,          // "Answer file deleted"
  ENTRY_ANSWER_NOT_DELETED,      // it cannot be: the file and the reason; BUSY meanwhile
  ENTRY_DIRECTORY_REPLACED,      // the directory replaced while a request waited; after
  ENTRY_DIRECTORY_BACK,          // "Transaction directory answering again"
  ENTRY_DIRECTORY_FAULT,         // `words`: the status line's
};

// A journal entry as the step decides it. Its pointers are the transaction's, or
// the event's, and hold until the outcome is carried out.
struct JournalEntry {
  JournalText text = ENTRY_ACCEPTED;
  JournalEvent event = JOURNAL_EVENT_NONE;
  // An entry about the transaction: its request's fields, and the time since its
  // acceptance (-1: none was accepted).
  const AcceptedRequest* request = nullptr;
  int64_t after_ms = -1;
  // ENTRY_ENDED, ENTRY_ANSWER_AFTER_TIMEOUT: the answer line relayed; null for POS ERROR.
  const char* answer = nullptr;
  // The file that stayed or was not written, and the system's reason (0: not known).
  const char* path = nullptr;
  int error = 0;
  const char* words = nullptr;  // ENTRY_DIRECTORY_FAULT
};

// An action's texts are constants or the transaction's own (the answer line, the
// directory's fault), which hold until the outcome is carried out; nothing in an
// action is owned, so that an outcome costs what its bytes do.
struct Action {
  ActionKind kind = ACTION_STATUS;
  const char* text = "";       // ACTION_STATUS, ACTION_REPLY, ACTION_SHOW_RESULT
  const char* line = nullptr;  // ACTION_WRITE_REQUEST: the event's line, borrowed
  const base::TransactionRecord* record = nullptr;  // ACTION_ACCEPT_RECORDS: the request's
  JournalPriority priority = JOURNAL_INFO;  // ACTION_LOG
  JournalEntry entry;                       // ACTION_LOG
};
static_assert(std::is_trivially_copyable<Action>::value, "an action owns nothing");

// The actions of one step, in the order they are to be carried out. After a reply
// come only what shows it (its status line, the records, the journal): what
// depends on whether the line took it follows from the event of its result. Only the
// actions a step adds are ever made, so an outcome costs what it holds: a step
// runs millions of times a second in the checker and the fuzzer.
struct Outcome {
  static constexpr std::size_t CAPACITY = 8;
  // actions[0] to actions[count - 1], as an array.
  struct Actions {
    alignas(Action) unsigned char room[CAPACITY * sizeof(Action)];
    Action* slot(std::size_t i) { return reinterpret_cast<Action*>(room + i * sizeof(Action)); }
    Action& operator[](std::size_t i) { return *std::launder(slot(i)); }
    const Action& operator[](std::size_t i) const {
      return *std::launder(reinterpret_cast<const Action*>(room + i * sizeof(Action)));
    }
  } actions;
  std::size_t count = 0;

  Outcome() = default;
  Outcome(const Outcome& other) {
    for (; count < other.count; ++count) new (actions.slot(count)) Action(other.actions[count]);
  }
  Outcome(Outcome&& other) noexcept {
    for (; count < other.count; ++count) {
      new (actions.slot(count)) Action(std::move(other.actions[count]));
    }
  }
  Outcome& operator=(const Outcome&) = delete;
  Outcome& operator=(Outcome&&) = delete;
  ~Outcome() {
    for (std::size_t i = 0; i < count; ++i) actions[i].~Action();
  }
  // Callers check the capacity first.
  void push(Action&& action) { new (actions.slot(count++)) Action(std::move(action)); }
};

// The text of `reply`, a reply of `t`'s.
inline const char* reply_text(const Transaction& t, const Reply& reply) {
  return reply.kind == REPLYING_ANSWER ? t.answer_line : reply.text;
}

// What a journal line may carry of a POS field or an answer: printable ASCII, up to
// `length` bytes or the NUL, into `out` with its NUL (room for `length` + 1). A
// control byte (an LF would begin a line of its own) or a code page 437 letter
// becomes '?'.
void printable_text(const char* text, std::size_t length, char* out);

// A timed-out request that could not be deleted, and is still to go.
inline bool withdrawal_due(const Transaction& t) {
  return t.withdrawal == WITHDRAWAL_DUE || t.withdrawal == WITHDRAWAL_RETRYING;
}
// A relayed answer that could not be deleted, and is still to go.
inline bool answer_not_deleted(const Transaction& t) {
  return t.answer_deletion == ANSWER_DELETION_DUE || t.answer_deletion == ANSWER_DELETION_RETRYING;
}

// A transaction as it stands at start-up: idle, the deadline armed at `now_ms`.
void transaction_start(Transaction& t, int64_t request_timeout_ms, int64_t now_ms);

// The one rule book: the state moves and the actions for one event.
Outcome transaction_step(Transaction& t, const Event& e);

// The next ms_clock time after `now_ms` at which the transaction needs a pass (the
// request deadline, a deletion to try again, the end of an answer's settling
// time), for the loop's sleep; NO_DEADLINE when none.
int64_t transaction_next_pass(const Transaction& t, int64_t now_ms);

}  // namespace velmorad::bridge
