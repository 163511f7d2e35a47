#include "bridge/transaction.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "bridge/status_texts.h"

namespace velmorad::bridge {

namespace {

constexpr std::size_t FIELD_MAX = link::FIELD_WIDTH - 1;  // 29 characters in a field
constexpr std::size_t FIELD_ROW_ACCOUNT = base::SLOT_ACCOUNT;
constexpr std::size_t ACCOUNT_LOGGED = 4;  // trailing characters, as the screen shows them

// No step has more actions than an Outcome holds; one that would is a fault of the
// rule book, which its tests catch here.
void add(Outcome& out, Action&& action) {
  assert(out.count < Outcome::CAPACITY);
  if (out.count < Outcome::CAPACITY) out.push(std::move(action));
}

void add(Outcome& out, ActionKind kind, const char* text = "") {
  Action action;
  action.kind = kind;
  action.text = text;
  add(out, std::move(action));
}

// Every step of the dialogue puts the reply first and its status line after it:
// the POS gets its word before anything is formatted for the screen, the service
// manager or the journal, while the operator sees both in the same pass, as the
// terminal gets the screen only at the pass's end. The link moves once the line
// has taken the reply.
void drop_owed_dialogue(Transaction& t);

void reply(Transaction& t, Outcome& out, const char* status, ReplyKind kind, const char* text,
           LinkState next = LINK_IDLE) {
  // A dialogue reply still owed is for a line before this one: sent after this
  // reply it would move the link where the POS no longer is.
  drop_owed_dialogue(t);
  t.in_flight.kind = kind;
  t.in_flight.text = text;
  t.in_flight.next = next;
  add(out, ACTION_REPLY, reply_text(t, t.in_flight));
  if (status != nullptr) add(out, ACTION_STATUS, status);
}

void dialogue(Transaction& t, Outcome& out, const char* status, const char* text, LinkState next) {
  reply(t, out, status, REPLYING_DIALOGUE, text, next);
}

void log(Outcome& out, JournalPriority priority, const JournalEntry& entry) {
  Action action;
  action.kind = ACTION_LOG;
  action.priority = priority;
  action.entry = entry;
  add(out, std::move(action));
}

JournalEntry entry_of(JournalText text, JournalEvent event = JOURNAL_EVENT_NONE) {
  JournalEntry entry;
  entry.text = text;
  entry.event = event;
  return entry;
}

// An entry about the open transaction: its request's fields, the event's kind, and
// the time since acceptance.
JournalEntry transaction_entry(const Transaction& t, JournalText text, JournalEvent event,
                               int64_t now_ms) {
  JournalEntry entry = entry_of(text, event);
  entry.request = &t.accepted;
  if (t.accepted_ms >= 0) entry.after_ms = now_ms > t.accepted_ms ? now_ms - t.accepted_ms : 0;
  return entry;
}

// An entry about a file that stayed or was not written, as far as the event knows
// the file and the reason.
JournalEntry file_entry(JournalText text, const Event& e) {
  JournalEntry entry = entry_of(text);
  entry.path = e.path;
  entry.error = e.error;
  return entry;
}

// The status line while a file that should have gone stays: the reply to "RDY" is
// "BUSY" for as long, and the operator reads why.
const char* stuck_status(const Transaction& t) {
  if (answer_not_deleted(t)) return STATUS_ANSWER_NOT_DELETED;
  if (withdrawal_due(t)) return STATUS_NOT_WITHDRAWN;
  return nullptr;
}

// A row holds at most 29 characters; a rejected line may leave one without its NUL.
std::size_t row_length(const char* row) { return strnlen(row, FIELD_MAX); }

void copy_row_to_slot(const char* row, char* slot) {
  std::size_t length = row_length(row);
  if (length > base::RECORD_SLOT_SIZE - 1) length = base::RECORD_SLOT_SIZE - 1;
  std::memset(slot, 0, base::RECORD_SLOT_SIZE);
  std::memcpy(slot, row, length);
}

// The first six fields as the current record shows them, the Account # masked.
base::TransactionRecord accepted_record(const link::FieldTable& fields) {
  base::TransactionRecord record{};
  for (std::size_t k = 0; k < base::RECORD_SLOT_COUNT; ++k) {
    if (k == FIELD_ROW_ACCOUNT) {
      char account[link::FIELD_WIDTH] = {};
      std::memcpy(account, fields.rows[k], row_length(fields.rows[k]));
      link::mask_account_number(account, record.slots[k], base::RECORD_SLOT_SIZE);
    } else {
      copy_row_to_slot(fields.rows[k], record.slots[k]);
    }
  }
  return record;
}

void row_text(const link::FieldTable& fields, std::size_t row, char* out) {
  printable_text(fields.rows[row], row_length(fields.rows[row]), out);
}

// What the screen and the journal keep of a request line: the type, the amount and
// no more of the card number than the screen shows.
void take_accepted_request(AcceptedRequest& accepted, const link::FieldTable& fields) {
  accepted = AcceptedRequest{};
  accepted.record = accepted_record(fields);
  const char* account = fields.rows[FIELD_ROW_ACCOUNT];
  const std::size_t length = row_length(account);
  if (length > ACCOUNT_LOGGED) {
    printable_text(account + length - ACCOUNT_LOGGED, ACCOUNT_LOGGED, accepted.card_last4);
  }
  row_text(fields, base::SLOT_TYPE, accepted.type);
  row_text(fields, base::SLOT_AMOUNT, accepted.amount);
}

// The answer's first line, kept while it is relayed: a C string, as the port and
// the result line take it.
void keep_answer_line(Transaction& t, const char* line) {
  std::size_t length = strnlen(line, ANSWER_TEXT_SIZE - 1);
  std::memcpy(t.answer_line, line, length);
  t.answer_line[length] = '\0';
}

// The card number lives only in the request file: once shown masked, its row goes.
void wipe_account_row(link::FieldTable& fields) {
  std::memset(fields.rows[FIELD_ROW_ACCOUNT], 0, link::FIELD_WIDTH);
}

// A dialogue reply that never reached the POS is dropped once the POS has gone on
// (a new line, a lost line); a final word (TIMEOUT) is still owed.
void drop_owed_dialogue(Transaction& t) {
  if (t.owed && (t.owed_reply.kind == REPLYING_DIALOGUE || t.owed_reply.kind == REPLYING_ASIDE)) {
    t.owed = false;
  }
}

void on_pos_line(Transaction& t, Outcome& out, const char* line) {
  drop_owed_dialogue(t);
  switch (t.link_state) {
    case LINK_IDLE:
      if (std::strcmp(line, "RDY") == 0) {
        add(out, ACTION_CHECK_BUSY);
      } else if (std::strlen(line) >= 3) {
        dialogue(t, out, STATUS_ERROR, REPLY_ERR, LINK_IDLE);
      }
      break;
    case LINK_READY:
      if (!link::parse_quoted_fields(t.fields, line)) {
        wipe_account_row(t.fields);
        dialogue(t, out, STATUS_ERROR, REPLY_ERR, LINK_IDLE);
      } else {
        // What is shown and journaled of this request is taken now, from its own
        // fields; the card number stays only in the line on its way to the file.
        take_accepted_request(t.accepted, t.fields);
        wipe_account_row(t.fields);
        t.link_state = LINK_WRITING;
        Action write;
        write.kind = ACTION_WRITE_REQUEST;
        write.line = line;
        add(out, std::move(write));
      }
      break;
    case LINK_WRITING:
      // Not a request: the one on its way is the POS's, and its own word follows.
      reply(t, out, STATUS_ERROR, REPLYING_ASIDE, REPLY_ERR);
      break;
    case LINK_PENDING:
    default:
      // The pending request stays: its answer or time-out still reaches the POS.
      dialogue(t, out, STATUS_ERROR, REPLY_ERR, LINK_IDLE);
      break;
  }
}

// The request file is in place: the transaction is the authorizer's now, whether or
// not the line takes "ICPROCESS".
void on_request_written(Transaction& t, Outcome& out, int64_t now_ms) {
  if (t.link_state != LINK_WRITING) return;  // no request of the POS's on its way
  drop_owed_dialogue(t);
  t.open = true;
  t.accepted_ms = now_ms;
  t.timed_out = false;
  t.taken_warned = false;
  t.replaced_warned = false;
  t.request_deadline = now_ms + t.request_timeout_ms;
  t.link_state = LINK_PENDING;
  dialogue(t, out, STATUS_REQUEST, REPLY_ICPROCESS, LINK_PENDING);
  Action accept;
  accept.kind = ACTION_ACCEPT_RECORDS;
  accept.record = &t.accepted.record;
  add(out, std::move(accept));
  log(out, JOURNAL_INFO, transaction_entry(t, ENTRY_ACCEPTED, JOURNAL_EVENT_ACCEPTED, now_ms));
}

// The request will never reach the authorizer: only now does the POS hear "ERR".
void on_request_failed(Transaction& t, Outcome& out, const Event& e) {
  if (t.link_state != LINK_WRITING) return;
  drop_owed_dialogue(t);
  t.link_state = LINK_IDLE;
  dialogue(t, out, STATUS_FILE_CREATE_ERROR, REPLY_ERR, LINK_IDLE);
  log(out, JOURNAL_ERR, file_entry(ENTRY_REQUEST_NOT_WRITTEN, e));
}

// The POS has had its final word for this transaction.
void final_word_given(Transaction& t) {
  // An earlier request's answer that comes while the next one is being written
  // leaves that one's word to come.
  if (t.link_state != LINK_WRITING) t.link_state = LINK_IDLE;
  t.owed = false;
  t.answer_settling_since_ms = -1;
  t.open = false;
}

// An answer or "POS ERROR" after the POS was told TIMEOUT: the authorizer took the
// request before it could be withdrawn, and a card may have been charged for a
// sale the POS gave up on. The answer still goes out as specified; the journal
// says so loudly enough for the shop to put it right.
// `answer`: the line relayed, null for "POS ERROR".
void log_answer_end(Transaction& t, Outcome& out, int64_t now_ms, JournalPriority priority,
                    JournalEvent event, const char* answer) {
  JournalEntry entry = t.timed_out ? transaction_entry(t, ENTRY_ANSWER_AFTER_TIMEOUT,
                                                       JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT, now_ms)
                                   : transaction_entry(t, ENTRY_ENDED, event, now_ms);
  entry.answer = answer;
  log(out, t.timed_out ? JOURNAL_WARNING : priority, entry);
  t.timed_out = false;
}

// The relayed answer's file goes. One that could not be deleted before stays in its
// phase: its deletion's result says whether it is gone at last.
void delete_answer(Transaction& t, Outcome& out) {
  if (t.answer_deletion == ANSWER_DELETION_NONE) t.answer_deletion = ANSWER_BEING_DELETED;
  add(out, ACTION_DELETE_ANSWER);
}

void on_delivered(Transaction& t, Outcome& out, int64_t now_ms) {
  const Reply done = t.in_flight;
  t.in_flight = Reply{};
  if (t.owed && t.owed_reply.kind == done.kind &&
      std::strcmp(reply_text(t, t.owed_reply), reply_text(t, done)) == 0) {
    t.owed = false;
  }
  switch (done.kind) {
    case REPLYING_DIALOGUE:
      t.link_state = done.next;
      break;
    case REPLYING_ASIDE:
      break;
    case REPLYING_ANSWER: {
      const char* answer = reply_text(t, done);
      log_answer_end(t, out, now_ms, JOURNAL_INFO,
                     base::answer_declined(answer) ? JOURNAL_EVENT_DECLINED : JOURNAL_EVENT_APPROVED,
                     answer);
      final_word_given(t);
      delete_answer(t, out);
      add(out, ACTION_FINISH_TRANSACTION);
      add(out, ACTION_SHOW_RESULT, answer);
      break;
    }
    case REPLYING_POS_ERROR:
      log_answer_end(t, out, now_ms, JOURNAL_WARNING, JOURNAL_EVENT_POS_ERROR, nullptr);
      final_word_given(t);
      delete_answer(t, out);
      add(out, ACTION_FINISH_TRANSACTION);
      break;
    case REPLYING_TIMEOUT:
      log(out, JOURNAL_NOTICE,
          transaction_entry(t, ENTRY_TIMED_OUT, JOURNAL_EVENT_TIMED_OUT, now_ms));
      final_word_given(t);
      t.timed_out = true;
      add(out, ACTION_FINISH_TRANSACTION);
      break;
    case REPLYING_NONE:
      break;
  }
}

// Not taken: the link stays where it is. A dialogue reply or a TIMEOUT is owed and
// goes out on a later pass; an answer or "POS ERROR" waits in its file, which is
// looked at again.
void on_not_delivered(Transaction& t) {
  const Reply failed = t.in_flight;
  t.in_flight = Reply{};
  if (failed.kind != REPLYING_DIALOGUE && failed.kind != REPLYING_ASIDE &&
      failed.kind != REPLYING_TIMEOUT) {
    return;
  }
  // A final word already owed is not pushed out by a dialogue reply.
  if (t.owed && t.owed_reply.kind == REPLYING_TIMEOUT && failed.kind != REPLYING_TIMEOUT) return;
  t.owed = true;
  t.owed_reply = failed;
}

// A failed deletion's try asked and its result not back.
bool retry_out(const Transaction& t) {
  return t.withdrawal == WITHDRAWAL_RETRYING || t.answer_deletion == ANSWER_DELETION_RETRYING;
}

void on_pass(Transaction& t, Outcome& out, int64_t now_ms) {
  if (t.owed) {
    t.in_flight = t.owed_reply;
    add(out, ACTION_REPLY, reply_text(t, t.owed_reply));
    return;
  }
  // The request first: while it stays the authorizer may still take it.
  if (!retry_out(t) &&
      (t.withdrawal == WITHDRAWAL_DUE || t.answer_deletion == ANSWER_DELETION_DUE) &&
      now_ms >= t.retry_due_ms) {
    t.retry_due_ms = now_ms + DELETE_RETRY_MS;
    if (t.withdrawal == WITHDRAWAL_DUE) {
      t.withdrawal = WITHDRAWAL_RETRYING;
      add(out, ACTION_DELETE_TIMEOUT_FILES);
    } else {
      t.answer_deletion = ANSWER_DELETION_RETRYING;
      add(out, ACTION_DELETE_ANSWER);
    }
  }
  // The clock first: until the deadline the request file is not worth a look. A
  // time-out under way, or one whose request is being withdrawn, is not begun again;
  // nor is one while a new request is on its way, which the look would find.
  if (now_ms >= t.request_deadline && t.withdrawal == WITHDRAWAL_NONE &&
      t.link_state != LINK_WRITING) {
    add(out, ACTION_CHECK_DEADLINE_FILES);
  }
}

// Taken and not answered: no time-out, since the authorizer may already have
// charged the card; the bridge waits for the answer and says that it does.
void warn_taken_unanswered(Transaction& t, Outcome& out, int64_t now_ms) {
  if (!t.open || t.taken_warned || t.answer_settling_since_ms >= 0) return;
  t.taken_warned = true;
  add(out, ACTION_STATUS, STATUS_TAKEN_UNANSWERED);
  log(out, JOURNAL_WARNING,
      transaction_entry(t, ENTRY_TAKEN_UNANSWERED, JOURNAL_EVENT_TAKEN_LATE, now_ms));
}

void on_directory_state(Transaction& t, Outcome& out, int error);

void on_deadline(Transaction& t, Outcome& out, const Event& e) {
  // A look that could not tell whether the request is still there decides nothing:
  // the directory's fault is said, and a later pass looks again. A local directory
  // that is not there holds no request.
  if (e.error != 0 && !e.directory_absent) {
    on_directory_state(t, out, e.error);
    return;
  }
  if (t.withdrawal != WITHDRAWAL_NONE) return;
  // A look that comes back after a new request was taken on is not about its file:
  // that one's deadline has not passed.
  if (t.link_state == LINK_WRITING || e.now_ms < t.request_deadline) return;
  if (!e.request_present) {
    warn_taken_unanswered(t, out, e.now_ms);
    return;
  }
  if (e.answer_present) {
    const bool settled_too_long = t.answer_settling_since_ms >= 0 &&
                                  e.now_ms >= t.request_deadline + ANSWER_SETTLE_LIMIT_MS;
    if (!settled_too_long) {
      add(out, ACTION_LOOK_FOR_ANSWER);
      return;
    }
    log(out, JOURNAL_WARNING, entry_of(ENTRY_SETTLE_LIMIT));
  }
  t.withdrawal = WITHDRAWING_AT_DEADLINE;
  add(out, ACTION_DELETE_TIMEOUT_FILES);
}

// The result of deleting the request and hold files: the time-out's own deletion,
// or one of the withdrawal's tries after it.
void on_timeout_files(Transaction& t, Outcome& out, const Event& e) {
  if (t.withdrawal == WITHDRAWAL_RETRYING) t.withdrawal = WITHDRAWAL_DUE;
  if (e.kind == EVENT_TIMEOUT_REQUEST_GONE) {
    // The authorizer took the request before the deletion reached it: it was never
    // withdrawn, and the POS hears no TIMEOUT for it (or no more than it has heard).
    if (t.withdrawal == WITHDRAWAL_DUE) {
      t.withdrawal = WITHDRAWAL_NONE;
      add(out, ACTION_STATUS, STATUS_TAKEN_UNANSWERED);
      log(out, JOURNAL_WARNING, entry_of(ENTRY_TAKEN_BEFORE_WITHDRAWN, JOURNAL_EVENT_TAKEN_LATE));
    } else if (t.withdrawal == WITHDRAWING_AT_DEADLINE) {
      t.withdrawal = WITHDRAWAL_NONE;
      warn_taken_unanswered(t, out, e.now_ms);
    }
    return;
  }
  const bool deleted = e.kind == EVENT_TIMEOUT_FILES_DELETED;
  if (t.withdrawal == WITHDRAWAL_DUE) {
    if (deleted) {
      t.withdrawal = WITHDRAWAL_NONE;
      add(out, ACTION_STATUS, STATUS_WITHDRAWN);
      log(out, JOURNAL_NOTICE, entry_of(ENTRY_WITHDRAWN));
    } else {
      add(out, ACTION_STATUS, STATUS_NOT_WITHDRAWN);
    }
    return;
  }
  if (t.withdrawal != WITHDRAWING_AT_DEADLINE) return;  // nothing of this transaction's
  t.withdrawal = WITHDRAWAL_NONE;
  if (!deleted) {
    // The POS hears TIMEOUT now all the same; the request goes as soon as it can.
    t.withdrawal = WITHDRAWAL_DUE;
    t.retry_due_ms = e.now_ms + DELETE_RETRY_MS;
  }
  reply(t, out, STATUS_TIMED_OUT, REPLYING_TIMEOUT, REPLY_TIMEOUT);
  if (!deleted) {
    log(out, JOURNAL_WARNING, file_entry(ENTRY_NOT_WITHDRAWN, e));
  }
}

void on_answer_deleted(Transaction& t, Outcome& out, const Event& e) {
  if (t.answer_deletion == ANSWER_DELETION_RETRYING) t.answer_deletion = ANSWER_DELETION_DUE;
  const bool was_stuck = t.answer_deletion == ANSWER_DELETION_DUE;
  if (e.kind == EVENT_ANSWER_DELETED) {
    if (was_stuck) {
      add(out, ACTION_STATUS, STATUS_ANSWER_DELETED);
      log(out, JOURNAL_NOTICE, entry_of(ENTRY_ANSWER_DELETED));
    }
    t.answer_deletion = ANSWER_DELETION_NONE;
    return;
  }
  if (!was_stuck) {
    log(out, JOURNAL_WARNING, file_entry(ENTRY_ANSWER_NOT_DELETED, e));
  }
  t.answer_deletion = ANSWER_DELETION_DUE;
  t.retry_due_ms = e.now_ms + DELETE_RETRY_MS;
  add(out, ACTION_STATUS, STATUS_ANSWER_NOT_DELETED);
}

// An answer for a request still being withdrawn: the request goes first, so that
// the authorizer does not take it again once its answer is gone.
void withdraw_before_answer(Transaction& t, Outcome& out) {
  t.answer_settling_since_ms = -1;
  if (t.withdrawal == WITHDRAWAL_DUE && !retry_out(t)) {
    t.withdrawal = WITHDRAWAL_RETRYING;
    add(out, ACTION_DELETE_TIMEOUT_FILES);
  }
}

// An answer's first line goes to the POS as it stands. One that cannot be read, or
// that is complete without a character (a Ctrl-Z first), says nothing the POS could
// take: it still gets a final word, and the status and result lines stay as they were.
void on_answer(Transaction& t, Outcome& out, const Event& e) {
  withdraw_before_answer(t, out);
  const char* line = e.line != nullptr ? e.line : "";
  // Empty is what the file held, not where a NUL in it ends the C string: a line
  // that begins with a NUL is still a line, and goes out as far as it reaches.
  const bool empty = e.line_length >= 0 ? e.line_length == 0 : *line == '\0';
  if (e.kind == EVENT_ANSWER_UNREADABLE || empty) {
    reply(t, out, nullptr, REPLYING_POS_ERROR, REPLY_POS_ERROR);
    return;
  }
  keep_answer_line(t, line);
  reply(t, out, STATUS_ANSWER, REPLYING_ANSWER, nullptr);
}

void on_busy_result(Transaction& t, Outcome& out, BusyResult busy) {
  // A local directory that is not there holds no exchange files: the request's
  // write then fails, as specified, with "Error in file create".
  const bool nothing_there = busy == BUSY_NO || busy == BUSY_NO_DIRECTORY;
  // No new transaction while the POS is still owed the last one's final word: it
  // goes out first, on the next pass.
  const bool final_word_owed = t.owed && t.owed_reply.kind == REPLYING_TIMEOUT;
  if (nothing_there && !final_word_owed) {
    // No exchange file at all: whatever could not be deleted is gone, and a new
    // request may take its name; nothing of the old one is deleted after this.
    if (withdrawal_due(t)) t.withdrawal = WITHDRAWAL_NONE;
    if (answer_not_deleted(t)) t.answer_deletion = ANSWER_DELETION_NONE;
    dialogue(t, out, STATUS_READY, REPLY_ICOK, LINK_READY);
    return;
  }
  // A directory that cannot be looked at, that does not answer in time or that has
  // just been swapped for another is no place for a new request.
  const char* stuck = stuck_status(t);
  dialogue(t, out, stuck != nullptr ? stuck : STATUS_BUSY, REPLY_BUSY, LINK_IDLE);
}

// The request file went with the directory it was in: the authorizer may have
// taken it first, or never will. The wait goes on as for any request taken; the
// operator must know, as only the shop can put it right.
void on_directory_replaced(Transaction& t, Outcome& out, int64_t now_ms) {
  if (!t.open || t.replaced_warned) return;
  t.replaced_warned = true;
  add(out, ACTION_STATUS, STATUS_DIRECTORY_REPLACED);
  log(out, JOURNAL_WARNING,
      transaction_entry(t, ENTRY_DIRECTORY_REPLACED, JOURNAL_EVENT_DIRECTORY_FAULT, now_ms));
}

// A directory that does not answer, or answers with an error, is said once; its
// recovery once too.
void on_directory_state(Transaction& t, Outcome& out, int error) {
  if (error == t.directory_fault) return;
  t.directory_fault = error;
  if (error == 0) {
    add(out, ACTION_STATUS, STATUS_DIRECTORY_BACK);
    log(out, JOURNAL_NOTICE, entry_of(ENTRY_DIRECTORY_BACK));
    return;
  }
  std::snprintf(t.directory_fault_text, sizeof t.directory_fault_text, STATUS_DIRECTORY_FAULT,
                error < 0 ? STATUS_DIRECTORY_NOT_ANSWERING : std::strerror(error));
  add(out, ACTION_STATUS, t.directory_fault_text);
  JournalEntry entry = entry_of(ENTRY_DIRECTORY_FAULT, JOURNAL_EVENT_DIRECTORY_FAULT);
  entry.words = t.directory_fault_text;
  log(out, JOURNAL_WARNING, entry);
}

void on_port_lost(Transaction& t, Outcome& out) {
  add(out, ACTION_STATUS, STATUS_PORT_LOST);
  // A POS that lost its line starts again with "RDY"; after an "ICOK" that line
  // would be taken for the request itself and handed to the authorizer. A pending
  // request stays pending: its answer or time-out still goes out once the port is back.
  if (t.link_state == LINK_READY) t.link_state = LINK_IDLE;
  drop_owed_dialogue(t);
}

}  // namespace

void printable_text(const char* text, std::size_t length, char* out) {
  std::size_t i = 0;
  for (; i < length && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
}

void transaction_start(Transaction& t, int64_t request_timeout_ms, int64_t now_ms) {
  t = Transaction{};
  t.request_timeout_ms = request_timeout_ms;
  t.request_deadline = now_ms + request_timeout_ms;
}

Outcome transaction_step(Transaction& t, const Event& e) {
  Outcome out;
  switch (e.kind) {
    case EVENT_POS_LINE:
      on_pos_line(t, out, e.line != nullptr ? e.line : "");
      break;
    case EVENT_BUSY_RESULT:
      on_busy_result(t, out, e.busy);
      break;
    case EVENT_REQUEST_WRITTEN:
      on_request_written(t, out, e.now_ms);
      break;
    case EVENT_REQUEST_FAILED:
      on_request_failed(t, out, e);
      break;
    case EVENT_ANSWER_COMPLETE:
    case EVENT_ANSWER_UNREADABLE:
      on_answer(t, out, e);
      break;
    case EVENT_ANSWER_SETTLING:
      t.answer_settling_since_ms = e.since_ms;
      break;
    case EVENT_PASS:
      on_pass(t, out, e.now_ms);
      break;
    case EVENT_DEADLINE:
      on_deadline(t, out, e);
      break;
    case EVENT_TIMEOUT_FILES_DELETED:
    case EVENT_TIMEOUT_FILES_NOT_DELETED:
    case EVENT_TIMEOUT_REQUEST_GONE:
      on_timeout_files(t, out, e);
      break;
    case EVENT_ANSWER_DELETED:
    case EVENT_ANSWER_NOT_DELETED:
      on_answer_deleted(t, out, e);
      break;
    case EVENT_DIRECTORY_REPLACED:
      on_directory_replaced(t, out, e.now_ms);
      break;
    case EVENT_DIRECTORY_STATE:
      // A local directory that is not there holds no exchange files: the request's
      // write fails then, with its own status; the looks have met no fault.
      on_directory_state(t, out, e.directory_absent ? 0 : e.error);
      break;
    case EVENT_PORT_LOST:
      on_port_lost(t, out);
      break;
    case EVENT_PORT_BACK:
      add(out, ACTION_STATUS, STATUS_PORT_RESTORED);
      break;
    case EVENT_REPLY_DELIVERED:
      on_delivered(t, out, e.now_ms);
      break;
    case EVENT_REPLY_NOT_DELIVERED:
      on_not_delivered(t);
      break;
  }
  return out;
}

int64_t transaction_next_pass(const Transaction& t, int64_t now_ms) {
  // A deadline already passed wakes nobody: every pass looks at it anyway.
  auto ahead = [now_ms](int64_t due) { return due > now_ms ? due : base::NO_DEADLINE; };
  const bool retrying = withdrawal_due(t) || answer_not_deleted(t);
  const bool settling = t.answer_settling_since_ms >= 0;
  const int64_t retry = retrying ? ahead(t.retry_due_ms) : base::NO_DEADLINE;
  const int64_t settled =
      settling ? ahead(t.request_deadline + ANSWER_SETTLE_LIMIT_MS) : base::NO_DEADLINE;
  return base::earliest({ahead(t.request_deadline), retry, settled});
}

}  // namespace velmorad::bridge
