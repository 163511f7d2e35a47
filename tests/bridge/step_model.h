// The transaction's step function in a world of its own: a POS, a port that can be
// lost, a transaction directory with an authorizer in it, and the exchange work the
// step asks for, each piece of which comes back when the world chooses - at once,
// late, failed or not at all. Every choice is one event; after each step the
// world checks the rules no order of events may break. The checker walks every
// sequence of choices up to a depth, the step fuzzer follows the choices its
// input bytes make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "bridge/status_texts.h"
#include "bridge/transaction.h"

// The world's own code is no coverage of the step's: under the fuzzer it is left
// untraced, so that what the fuzzer learns and what it costs are the step's.
#if defined(__clang__)
#define STEP_MODEL_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define STEP_MODEL_UNTRACED
#endif

namespace velmorad::bridge::model {

constexpr int64_t TIMEOUT_MS = 1000;
constexpr const char* CARD = "4929123456781234";
constexpr const char* REQUEST_LINE = "\"SALE\",\"C\",\"\",\"4929123456781234\",\"1229\",\"5.00\"";
constexpr const char* ANSWER_LINE = "\"YOK\"\n";

enum Choice : uint8_t {
  POS_RDY,
  POS_REQUEST,
  POS_JUNK,                  // a line that is neither
  WRITE_IN_PLACE,            // the request's write comes back: the file is in place
  WRITE_FAILED,              // ... or it failed, and nothing of it is left
  BUSY_LOOKED,               // the busy look comes back with what the directory holds
  BUSY_SLOW,                 // ... or too late, or failed: not known
  DEADLINE_LOOKED,           // the deadline's look comes back with what is there now
  TIMEOUT_DELETION_DONE,     // the time-out's deletion comes back: it found what is there now
  TIMEOUT_DELETION_REFUSED,  // ... or the request could not be deleted
  ANSWER_DELETION_DONE,
  ANSWER_DELETION_REFUSED,
  ANSWER_SEEN,               // a look finds the answer
  ANSWER_UNREADABLE,         // ... one that cannot be read
  AUTHORIZER_TAKES,          // the request file goes
  AUTHORIZER_ANSWERS,        // the answer to a request taken appears
  PASS_NOW,
  PASS_AT_DEADLINE,
  PASS_AT_RETRY,
  PORT_LOST,
  PORT_BACK,
  DIRECTORY_TROUBLE,         // the directory's looks stop answering
  DIRECTORY_FINE,            // ... and answer again
  DIRECTORY_WIPED,           // removed and made anew: its files went with it
  REPLY_DELIVERED,
  REPLY_NOT_DELIVERED,
  CHOICE_COUNT,
};

struct World {
  Transaction t;
  int64_t now = 0;
  bool port_up = true;
  // The directory.
  bool request_present = false;
  bool answer_present = false;
  int answer_id = 0;
  bool answer_done = false;  // relayed, its deletion refused: never relayed again
  bool taken = false;        // the authorizer holds a request it has not answered
  bool trouble = false;      // the directory's looks do not answer
  // Work asked for whose result has not come back; one of each kind at a time.
  bool busy_asked = false;
  bool write_asked = false;
  bool deadline_asked = false;
  bool timeout_deletion_asked = false;
  bool answer_deletion_asked = false;
  // What the rules are checked against.
  std::string reply_in_flight;
  int reply_answer_id = 0;          // the answer whose line is in flight
  int lines_unanswered = 0;         // POS lines less the dialogue replies they got
  bool icok_taken = false;          // ICOK delivered, no line since
  int requests_in_place = 0;        // REQUEST_WRITTEN given, ICPROCESS not delivered for it
  int relayed[64] = {};             // answer id -> times its line was delivered
  bool timeout_given = false;       // TIMEOUT emitted since the last request in place
  std::string violation;            // the first rule broken, empty while none is
};

STEP_MODEL_UNTRACED inline void start(World& w) {
  w = World{};
  transaction_start(w.t, TIMEOUT_MS, 0);
}

// The choices open in `w`, one bit for each (bit `c` for choice `c`), all worked
// out at once: the walk and the fuzzer ask before every choice.
using ChoiceSet = uint32_t;
static_assert(CHOICE_COUNT <= 32, "a choice set has a bit for each choice");

STEP_MODEL_UNTRACED constexpr ChoiceSet choice_bit(Choice c) { return ChoiceSet{1} << c; }

STEP_MODEL_UNTRACED inline ChoiceSet open_choices(const World& w) {
  // While a reply is in flight, nothing happens but the line taking it or not.
  if (w.t.in_flight.kind != REPLYING_NONE) return choice_bit(REPLY_DELIVERED) | choice_bit(REPLY_NOT_DELIVERED);
  ChoiceSet open = 0;
  const auto open_if = [&open](bool condition, ChoiceSet choices) {
    if (condition) open |= choices;
  };
  open_if(w.port_up, choice_bit(POS_RDY) | choice_bit(POS_REQUEST) | choice_bit(POS_JUNK) |
                         choice_bit(PASS_NOW) | choice_bit(PORT_LOST));
  open_if(!w.port_up, choice_bit(PORT_BACK));
  open_if(w.write_asked, choice_bit(WRITE_IN_PLACE) | choice_bit(WRITE_FAILED));
  open_if(w.busy_asked, choice_bit(BUSY_LOOKED) | choice_bit(BUSY_SLOW));
  open_if(w.deadline_asked, choice_bit(DEADLINE_LOOKED));
  open_if(w.timeout_deletion_asked, choice_bit(TIMEOUT_DELETION_DONE) | choice_bit(TIMEOUT_DELETION_REFUSED));
  open_if(w.answer_deletion_asked, choice_bit(ANSWER_DELETION_DONE) | choice_bit(ANSWER_DELETION_REFUSED));
  // The executor looks at its own pace, but not at an answer being deleted or one
  // it has done with.
  open_if(w.answer_present && !w.answer_deletion_asked && !w.answer_done,
          choice_bit(ANSWER_SEEN) | choice_bit(ANSWER_UNREADABLE));
  open_if(w.request_present, choice_bit(AUTHORIZER_TAKES));
  open_if(w.taken && !w.answer_present, choice_bit(AUTHORIZER_ANSWERS));
  open_if(w.port_up && w.now < w.t.request_deadline, choice_bit(PASS_AT_DEADLINE));
  open_if(w.port_up && (withdrawal_due(w.t) || answer_not_deleted(w.t)) && w.now < w.t.retry_due_ms,
          choice_bit(PASS_AT_RETRY));
  open_if(!w.trouble, choice_bit(DIRECTORY_TROUBLE));
  open_if(w.trouble, choice_bit(DIRECTORY_FINE));
  open_if(w.request_present || w.answer_present, choice_bit(DIRECTORY_WIPED));
  return open;
}

STEP_MODEL_UNTRACED inline bool enabled(const World& w, Choice c) {
  return (open_choices(w) & choice_bit(c)) != 0;
}

// The open choice that `pick` chooses: choices in their order, `pick` counted
// round them. `open` is not empty.
STEP_MODEL_UNTRACED inline Choice nth_open(ChoiceSet open, unsigned pick) {
  for (pick %= static_cast<unsigned>(__builtin_popcount(open)); pick > 0; --pick) open &= open - 1;
  return static_cast<Choice>(__builtin_ctz(open));
}

STEP_MODEL_UNTRACED inline void broken(World& w, const std::string& rule) {
  if (w.violation.empty()) w.violation = rule;
}

constexpr std::size_t CARD_LENGTH = 16;
static_assert(CARD[CARD_LENGTH] == '\0' && CARD[CARD_LENGTH - 1] != '\0', "the card has 16 digits");

// Whether one of the eight bytes of `word` is a digit, or the NUL.
STEP_MODEL_UNTRACED constexpr bool digit_or_nul_in(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGH = 0x8080808080808080ull;
  const uint64_t from_zero = word ^ (ONES * '0');  // a digit's byte is 0 to 9 now
  const uint64_t digit = ~((from_zero | HIGH) - ONES * 10) & ~from_zero & HIGH;
  const uint64_t nul = (word - ONES) & ~word & HIGH;
  return (digit | nul) != 0;
}

// No more of the card number than its last four, anywhere but in the request line
// on its way to the file: no five of its digits in a row. `bytes` ends at its NUL
// or after `size` bytes, whichever comes first; `size` bytes can be read. No call
// into the C library, whose string functions the sanitizer intercepts and the
// fuzzer watches at a cost above the step's own, and eight bytes at a time where
// none is a digit.
STEP_MODEL_UNTRACED inline bool holds_card(const char* bytes, std::size_t size) {
  std::size_t digits = 0;  // digits in a row up to here
  for (std::size_t i = 0; i < size && bytes[i] != '\0'; ++i) {
    uint64_t word = 0;
    while (digits == 0 && size - i >= 8 && (std::memcpy(&word, bytes + i, 8), !digit_or_nul_in(word))) {
      i += 8;
    }
    if (i >= size || bytes[i] == '\0') break;
    if (bytes[i] < '0' || bytes[i] > '9') {
      digits = 0;
      continue;
    }
    if (++digits < 5) continue;
    const char* five = bytes + i - 4;  // the last five digits of the run so far
    for (std::size_t j = 0; j + 5 <= CARD_LENGTH; ++j) {
      if (five[0] == CARD[j] && five[1] == CARD[j + 1] && five[2] == CARD[j + 2] &&
          five[3] == CARD[j + 3] && five[4] == CARD[j + 4]) {
        return true;
      }
    }
  }
  return false;
}

STEP_MODEL_UNTRACED inline bool holds_card(const std::string& text) {
  return holds_card(text.data(), text.size());
}

// A text whose length is not known: as far as its NUL, and no further.
STEP_MODEL_UNTRACED inline bool holds_card(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return holds_card(text, length);
}

// `text` is `literal`, byte for byte (no C library call: see holds_card).
STEP_MODEL_UNTRACED inline bool same_text(const std::string& text, const char* literal) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (literal[i] == '\0' || literal[i] != text[i]) return false;
  }
  return literal[text.size()] == '\0';
}

STEP_MODEL_UNTRACED inline bool same_text(const char* text, const char* literal) {
  std::size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (literal[i] != text[i]) return false;
  }
  return literal[i] == '\0';
}

// What an action's journal entry holds of the request and the exchange: its
// request's fields, the answer line, the file's path, the words.
STEP_MODEL_UNTRACED inline bool entry_holds_card(const JournalEntry& entry) {
  const AcceptedRequest* request = entry.request;
  bool held = request != nullptr &&
              (holds_card(request->type, sizeof request->type) ||
               holds_card(request->amount, sizeof request->amount) ||
               holds_card(request->card_last4, sizeof request->card_last4));
  for (const char* text : {entry.answer, entry.path, entry.words}) {
    held = held || (text != nullptr && holds_card(text));
  }
  return held;
}

STEP_MODEL_UNTRACED inline void check_card(World& w, const Event& e, const Outcome& out) {
  for (std::size_t i = 0; i < out.count; ++i) {
    const Action& a = out.actions[i];
    bool leaked = a.kind != ACTION_WRITE_REQUEST && a.line != nullptr && holds_card(a.line);
    leaked = leaked || holds_card(a.text) || entry_holds_card(a.entry);
    if (a.record != nullptr) {
      for (const auto& slot : a.record->slots) leaked = leaked || holds_card(slot, sizeof slot);
    }
    if (leaked) broken(w, "the card number left the request in an action");
  }
  // Only a POS line fills the field table.
  for (const auto& row : w.t.fields.rows) {
    if (e.kind != EVENT_POS_LINE) break;
    if (holds_card(row, sizeof row)) broken(w, "the card number stayed in the field table");
  }
  const AcceptedRequest& accepted = w.t.accepted;
  if (holds_card(accepted.type, sizeof accepted.type) ||
      holds_card(accepted.amount, sizeof accepted.amount) ||
      holds_card(accepted.card_last4, sizeof accepted.card_last4)) {
    broken(w, "the card number stayed in the accepted request");
  }
  if (holds_card(w.t.answer_line, sizeof w.t.answer_line) ||
      holds_card(w.t.directory_fault_text, sizeof w.t.directory_fault_text)) {
    broken(w, "the card number reached the transaction's texts");
  }
}

// Carries out one step's actions as the executor does, the results that come at
// once queued as events of their own.
STEP_MODEL_UNTRACED inline Event event_now(const World& w, EventKind kind) {
  Event e;
  e.kind = kind;
  e.now_ms = w.now;
  return e;
}

// The events that actions bring at once, in the order they came.
struct EventQueue {
  static constexpr std::size_t CAPACITY = 2 * Outcome::CAPACITY;
  // Events are plain values: room for them without making each one first.
  alignas(Event) unsigned char room[CAPACITY * sizeof(Event)];
  std::size_t head = 0;
  std::size_t tail = 0;
  bool empty() const { return head == tail; }
  void push_back(const Event& e) {
    if (tail < CAPACITY) std::memcpy(room + tail++ * sizeof(Event), &e, sizeof e);
  }
  Event pop_front() {
    Event e;
    std::memcpy(&e, room + head++ * sizeof(Event), sizeof e);
    return e;
  }
};
static_assert(std::is_trivially_copyable<Event>::value, "events are copied as bytes");

STEP_MODEL_UNTRACED inline void carry_out(World& w, const Event& e, const Outcome& out, EventQueue& queue) {
  check_card(w, e, out);
  for (std::size_t i = 0; i < out.count; ++i) {
    const Action& a = out.actions[i];
    switch (a.kind) {
      case ACTION_REPLY: {
        for (std::size_t j = i + 1; j < out.count; ++j) {
          const ActionKind after = out.actions[j].kind;
          if (after != ACTION_STATUS && after != ACTION_ACCEPT_RECORDS && after != ACTION_LOG) {
            broken(w, "a reply followed by more than what shows it");
          }
        }
        w.reply_in_flight = a.text;
        w.reply_answer_id = 0;
        if (same_text(a.text, REPLY_ICPROCESS) && w.requests_in_place == 0) {
          broken(w, "ICPROCESS with no request file in place");
        }
        if (same_text(a.text, REPLY_TIMEOUT) && e.kind == EVENT_TIMEOUT_REQUEST_GONE) {
          broken(w, "TIMEOUT for a request the authorizer took");
        }
        if (same_text(a.text, REPLY_TIMEOUT)) w.timeout_given = true;
        if (w.t.in_flight.kind == REPLYING_ANSWER) w.reply_answer_id = w.answer_id;
        break;
      }
      case ACTION_CHECK_BUSY:
        if (w.busy_asked) {
          Event slow = event_now(w, EVENT_BUSY_RESULT);
          slow.busy = BUSY_UNKNOWN;
          queue.push_back(slow);
        }
        w.busy_asked = true;
        break;
      case ACTION_WRITE_REQUEST:
        if (w.write_asked) broken(w, "a second request written while one is on its way");
        if (e.kind != EVENT_POS_LINE || !w.icok_taken) broken(w, "a request written without ICOK before it");
        w.write_asked = true;
        break;
      case ACTION_LOOK_FOR_ANSWER:
        if (w.answer_present && !w.answer_deletion_asked && !w.answer_done) {
          Event seen = event_now(w, EVENT_ANSWER_COMPLETE);
          seen.line = ANSWER_LINE;
          queue.push_back(seen);
        }
        break;
      case ACTION_CHECK_DEADLINE_FILES:
        w.deadline_asked = true;
        break;
      case ACTION_DELETE_TIMEOUT_FILES:
        if (w.timeout_given && !withdrawal_due(w.t)) {
          broken(w, "a time-out's deletion after TIMEOUT that is no withdrawal");
        }
        // The one deletion job is still out: this one cannot be made now.
        if (w.timeout_deletion_asked) queue.push_back(event_now(w, EVENT_TIMEOUT_FILES_NOT_DELETED));
        w.timeout_deletion_asked = true;
        break;
      case ACTION_DELETE_ANSWER:
        if (w.answer_deletion_asked) queue.push_back(event_now(w, EVENT_ANSWER_NOT_DELETED));
        w.answer_deletion_asked = true;
        break;
      case ACTION_STATUS:
        if (same_text(a.text, STATUS_FILE_CREATE_ERROR) && e.kind != EVENT_REQUEST_FAILED) {
          broken(w, "\"Error in file create\" for a request whose write did not fail");
        }
        break;
      case ACTION_ACCEPT_RECORDS:
      case ACTION_FINISH_TRANSACTION:
      case ACTION_SHOW_RESULT:
      case ACTION_LOG:
        break;
    }
  }
}

// The step's reply, if it has one.
STEP_MODEL_UNTRACED inline const Action* reply_of(const Outcome& out) {
  for (std::size_t i = 0; i < out.count; ++i) {
    if (out.actions[i].kind == ACTION_REPLY) return &out.actions[i];
  }
  return nullptr;
}

STEP_MODEL_UNTRACED inline void step(World& w, const Event& first) {
  EventQueue queue;
  queue.push_back(first);
  while (!queue.empty() && w.violation.empty()) {
    const Event e = queue.pop_front();
    const bool line_in_flight = !w.reply_in_flight.empty();
    const Outcome out = transaction_step(w.t, e);
    const Action* reply = reply_of(out);
    if (e.kind == EVENT_REQUEST_WRITTEN && (reply == nullptr || !same_text(reply->text, REPLY_ICPROCESS))) {
      broken(w, "a request in place without its ICPROCESS");
    }
    if ((e.kind == EVENT_DIRECTORY_STATE || e.kind == EVENT_DIRECTORY_REPLACED) && reply != nullptr) {
      broken(w, "a reply to the POS for news of the directory");
    }
    if (e.kind == EVENT_REQUEST_FAILED && (reply == nullptr || !same_text(reply->text, REPLY_ERR))) {
      broken(w, "a request that failed without its ERR");
    }
    if (line_in_flight && reply != nullptr &&
        e.kind != EVENT_REPLY_DELIVERED && e.kind != EVENT_REPLY_NOT_DELIVERED) {
      broken(w, "a reply begun while another is in flight");
    }
    carry_out(w, e, out, queue);
  }
}

STEP_MODEL_UNTRACED inline bool is_dialogue(const std::string& reply) {
  return same_text(reply, REPLY_ICOK) || same_text(reply, REPLY_BUSY) || same_text(reply, REPLY_ERR) ||
         same_text(reply, REPLY_ICPROCESS);
}

// Everything of a world that its future depends on, as bytes: two worlds with the
// same key go the same way whatever comes, so a walk needs to go on from one only.
STEP_MODEL_UNTRACED inline std::string key(const World& w) {
  std::string k;
  auto put = [&k](const void* bytes, std::size_t size) {
    k.append(static_cast<const char*>(bytes), size);
  };
  auto put_value = [&put](auto value) { put(&value, sizeof value); };
  auto put_text = [&put_value, &k](const char* text) {
    const std::size_t size = std::strlen(text);
    put_value(size);
    k.append(text, size);
  };
  const Transaction& t = w.t;
  put_value(t.link_state);
  put_value(t.request_deadline - w.now);
  put_value(t.in_flight.kind);
  put_text(reply_text(t, t.in_flight));
  put_value(t.in_flight.next);
  put_value(t.owed);
  put_value(t.owed_reply.kind);
  put_text(reply_text(t, t.owed_reply));
  put_value(t.owed_reply.next);
  put(&t.fields, sizeof t.fields);
  put(&t.accepted, sizeof t.accepted);
  put_value(t.answer_settling_since_ms);
  put_value(t.open);
  put_value(t.accepted_ms - w.now);
  for (bool flag : {t.timed_out, t.taken_warned, t.replaced_warned}) put_value(flag);
  put_value(t.withdrawal);
  put_value(t.answer_deletion);
  put_value(t.retry_due_ms - w.now);
  for (bool flag : {w.port_up, w.request_present, w.answer_present, w.answer_done, w.taken, w.trouble,
                    w.busy_asked, w.write_asked, w.deadline_asked, w.timeout_deletion_asked,
                    w.answer_deletion_asked, w.icok_taken, w.timeout_given,
                    w.reply_answer_id == w.answer_id}) {
    put_value(flag);
  }
  put_text(w.reply_in_flight.c_str());
  put_value(w.lines_unanswered);
  put_value(w.requests_in_place);
  put_value(w.relayed[w.answer_id]);
  return k;
}

// One choice made: the world moves and the step takes the event it brings.
STEP_MODEL_UNTRACED inline void choose(World& w, Choice c) {
  Event e = event_now(w, EVENT_PASS);
  switch (c) {
    case POS_RDY:
    case POS_REQUEST:
    case POS_JUNK:
      e.kind = EVENT_POS_LINE;
      e.line = c == POS_RDY ? "RDY" : c == POS_REQUEST ? REQUEST_LINE : "ABC";
      ++w.lines_unanswered;
      step(w, e);
      w.icok_taken = false;
      return;
    case WRITE_IN_PLACE:
      w.write_asked = false;
      w.request_present = true;
      w.timeout_given = false;
      ++w.requests_in_place;
      e.kind = EVENT_REQUEST_WRITTEN;
      break;
    case WRITE_FAILED:
      w.write_asked = false;
      e.kind = EVENT_REQUEST_FAILED;
      break;
    case BUSY_LOOKED:
    case BUSY_SLOW:
      w.busy_asked = false;
      e.kind = EVENT_BUSY_RESULT;
      e.busy = c == BUSY_SLOW                                 ? BUSY_LATE
               : (w.request_present || w.answer_present) ? BUSY_YES
                                                         : BUSY_NO;
      break;
    case DEADLINE_LOOKED:
      w.deadline_asked = false;
      e.kind = EVENT_DEADLINE;
      e.request_present = w.request_present;
      e.answer_present = w.request_present && w.answer_present;
      break;
    case TIMEOUT_DELETION_DONE:
      w.timeout_deletion_asked = false;
      e.kind = w.request_present ? EVENT_TIMEOUT_FILES_DELETED : EVENT_TIMEOUT_REQUEST_GONE;
      w.request_present = false;
      break;
    case TIMEOUT_DELETION_REFUSED:
      w.timeout_deletion_asked = false;
      e.kind = EVENT_TIMEOUT_FILES_NOT_DELETED;
      break;
    case ANSWER_DELETION_DONE:
      w.answer_deletion_asked = false;
      w.answer_present = false;
      w.answer_done = false;
      e.kind = EVENT_ANSWER_DELETED;
      break;
    case ANSWER_DELETION_REFUSED:
      w.answer_deletion_asked = false;
      if (w.answer_present) w.answer_done = true;
      e.kind = EVENT_ANSWER_NOT_DELETED;
      break;
    case ANSWER_SEEN:
      e.kind = EVENT_ANSWER_COMPLETE;
      e.line = ANSWER_LINE;
      break;
    case ANSWER_UNREADABLE:
      e.kind = EVENT_ANSWER_UNREADABLE;
      break;
    case AUTHORIZER_TAKES:
      w.request_present = false;
      w.taken = true;
      return;
    case AUTHORIZER_ANSWERS:
      w.taken = false;
      w.answer_present = true;
      w.answer_done = false;
      if (w.answer_id + 1 < 64) ++w.answer_id;
      return;
    case PASS_NOW:
      break;
    case PASS_AT_DEADLINE:
      w.now = w.t.request_deadline;
      e.now_ms = w.now;
      break;
    case PASS_AT_RETRY:
      w.now = w.t.retry_due_ms;
      e.now_ms = w.now;
      break;
    case PORT_LOST:
      w.port_up = false;
      e.kind = EVENT_PORT_LOST;
      break;
    case PORT_BACK:
      w.port_up = true;
      e.kind = EVENT_PORT_BACK;
      break;
    case DIRECTORY_TROUBLE:
    case DIRECTORY_FINE:
      w.trouble = c == DIRECTORY_TROUBLE;
      e.kind = EVENT_DIRECTORY_STATE;
      e.error = w.trouble ? -1 : 0;
      break;
    case DIRECTORY_WIPED:
      w.request_present = false;
      w.answer_present = false;
      w.answer_done = false;
      e.kind = EVENT_DIRECTORY_REPLACED;
      break;
    case REPLY_DELIVERED:
    case REPLY_NOT_DELIVERED: {
      const std::string reply = w.reply_in_flight;
      const int answer = w.reply_answer_id;
      w.reply_in_flight.clear();
      e.kind = c == REPLY_DELIVERED ? EVENT_REPLY_DELIVERED : EVENT_REPLY_NOT_DELIVERED;
      if (c == REPLY_DELIVERED) {
        if (is_dialogue(reply) && --w.lines_unanswered < 0) {
          broken(w, "a POS line answered twice");
        }
        if (same_text(reply, REPLY_ICPROCESS)) --w.requests_in_place;
        if (answer != 0 && ++w.relayed[answer] > 1) broken(w, "an answer relayed twice");
      }
      step(w, e);
      if (c == REPLY_DELIVERED) w.icok_taken = same_text(reply, REPLY_ICOK);
      return;
    }
    case CHOICE_COUNT:
      return;
  }
  step(w, e);
}

}  // namespace velmorad::bridge::model
