#include "bridge/transaction.h"

#include <cstring>

#include "bridge/status_texts.h"

namespace velmorad::bridge {

namespace {

constexpr std::size_t FIELD_MAX = link::FIELD_WIDTH - 1;  // 29 characters in a field
constexpr std::size_t FIELD_ROW_ACCOUNT = base::SLOT_ACCOUNT;

void add(Outcome& out, Action action) {
  if (out.count < Outcome::CAPACITY) out.actions[out.count++] = std::move(action);
}

void add(Outcome& out, ActionKind kind, std::string text = std::string()) {
  Action action;
  action.kind = kind;
  action.text = std::move(text);
  add(out, std::move(action));
}

// The order of every step of the dialogue: status line, then the reply; the link
// moves once the line has taken the reply.
void reply(Transaction& t, Outcome& out, const char* status, ReplyKind kind, const char* text,
           LinkState next = LINK_IDLE) {
  if (status != nullptr) add(out, ACTION_STATUS, status);
  t.in_flight.kind = kind;
  t.in_flight.text = text;
  t.in_flight.next = next;
  add(out, ACTION_REPLY, text);
}

void dialogue(Transaction& t, Outcome& out, const char* status, const char* text, LinkState next) {
  reply(t, out, status, REPLYING_DIALOGUE, text, next);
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

// The card number lives only in the request file: once shown masked, its row goes.
void wipe_account_row(link::FieldTable& fields) {
  std::memset(fields.rows[FIELD_ROW_ACCOUNT], 0, link::FIELD_WIDTH);
}

// A dialogue reply that never reached the POS is dropped once the POS has gone on
// (a new line, a lost line); a final word (TIMEOUT) is still owed.
void drop_owed_dialogue(Transaction& t) {
  if (t.owed && t.owed_reply.kind == REPLYING_DIALOGUE) t.owed = false;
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
        Action write;
        write.kind = ACTION_WRITE_REQUEST;
        write.line = line;
        add(out, std::move(write));
      }
      break;
    case LINK_PENDING:
    default:
      // The pending request stays: its answer or time-out still reaches the POS.
      dialogue(t, out, STATUS_ERROR, REPLY_ERR, LINK_IDLE);
      break;
  }
}

void on_request_written(Transaction& t, Outcome& out, int64_t now_ms) {
  Action accept;
  accept.kind = ACTION_ACCEPT_RECORDS;
  accept.record = accepted_record(t.fields);
  wipe_account_row(t.fields);
  add(out, std::move(accept));
  // The deadline belongs to the request file, which is with the authorizer now,
  // whether or not the line takes "ICPROCESS".
  t.request_deadline = now_ms + t.request_timeout_ms;
  dialogue(t, out, STATUS_REQUEST, REPLY_ICPROCESS, LINK_PENDING);
}

// The POS has had its final word for this transaction.
void final_word_given(Transaction& t) {
  t.link_state = LINK_IDLE;
  t.owed = false;
  t.answer_settling_since_ms = -1;
}

void on_delivered(Transaction& t, Outcome& out) {
  const Reply done = t.in_flight;
  t.in_flight = Reply{};
  if (t.owed && t.owed_reply.kind == done.kind && t.owed_reply.text == done.text) t.owed = false;
  switch (done.kind) {
    case REPLYING_DIALOGUE:
      t.link_state = done.next;
      break;
    case REPLYING_ANSWER:
      final_word_given(t);
      add(out, ACTION_DELETE_ANSWER);
      add(out, ACTION_FINISH_TRANSACTION);
      add(out, ACTION_SHOW_RESULT, done.text);
      break;
    case REPLYING_POS_ERROR:
      final_word_given(t);
      add(out, ACTION_DELETE_ANSWER);
      add(out, ACTION_FINISH_TRANSACTION);
      break;
    case REPLYING_TIMEOUT:
      final_word_given(t);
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
  if (failed.kind != REPLYING_DIALOGUE && failed.kind != REPLYING_TIMEOUT) return;
  // A final word already owed is not pushed out by a dialogue reply.
  if (t.owed && t.owed_reply.kind == REPLYING_TIMEOUT && failed.kind == REPLYING_DIALOGUE) return;
  t.owed = true;
  t.owed_reply = failed;
}

void on_pass(Transaction& t, Outcome& out, int64_t now_ms) {
  if (t.owed) {
    t.in_flight = t.owed_reply;
    add(out, ACTION_REPLY, t.owed_reply.text);
    return;
  }
  // The clock first: until the deadline the request file is not worth a look.
  if (now_ms >= t.request_deadline) add(out, ACTION_CHECK_DEADLINE_FILES);
}

void on_deadline(Transaction&, Outcome& out, const Event& e) {
  if (!e.request_present) return;
  if (e.answer_present) {
    add(out, ACTION_LOOK_FOR_ANSWER);
  } else {
    add(out, ACTION_DELETE_TIMEOUT_FILES);
  }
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
      // A directory that cannot be looked at is no place for a new request.
      if (e.busy == BUSY_NO) {
        dialogue(t, out, STATUS_READY, REPLY_ICOK, LINK_READY);
      } else {
        dialogue(t, out, STATUS_BUSY, REPLY_BUSY, LINK_IDLE);
      }
      break;
    case EVENT_REQUEST_WRITTEN:
      on_request_written(t, out, e.now_ms);
      break;
    case EVENT_REQUEST_FAILED:
      wipe_account_row(t.fields);
      dialogue(t, out, STATUS_FILE_CREATE_ERROR, REPLY_ERR, LINK_IDLE);
      break;
    case EVENT_ANSWER_COMPLETE:
      t.answer_settling_since_ms = -1;
      reply(t, out, STATUS_ANSWER, REPLYING_ANSWER, e.line != nullptr ? e.line : "");
      break;
    case EVENT_ANSWER_UNREADABLE:
      // The POS still gets a final word; the status and result lines stay as they were.
      t.answer_settling_since_ms = -1;
      reply(t, out, nullptr, REPLYING_POS_ERROR, REPLY_POS_ERROR);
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
      // Either way this request is over for the POS; a request file that stays is
      // known to the exchange layer and not timed out again.
      t.timeout_files_not_deleted = e.kind == EVENT_TIMEOUT_FILES_NOT_DELETED;
      reply(t, out, STATUS_TIMED_OUT, REPLYING_TIMEOUT, REPLY_TIMEOUT);
      break;
    case EVENT_ANSWER_DELETED:
    case EVENT_ANSWER_NOT_DELETED:
      t.answer_not_deleted = e.kind == EVENT_ANSWER_NOT_DELETED;
      break;
    case EVENT_PORT_LOST:
      on_port_lost(t, out);
      break;
    case EVENT_PORT_BACK:
      add(out, ACTION_STATUS, STATUS_PORT_RESTORED);
      break;
    case EVENT_REPLY_DELIVERED:
      on_delivered(t, out);
      break;
    case EVENT_REPLY_NOT_DELIVERED:
      on_not_delivered(t);
      break;
  }
  return out;
}

int64_t transaction_deadline(const Transaction& t) { return t.request_deadline; }

}  // namespace velmorad::bridge
