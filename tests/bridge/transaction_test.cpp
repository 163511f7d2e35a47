// The transaction's rules as tables: a state and an event in, the actions and the
// next state out. No port, no directory, no clock.
#include "bridge/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorad::bridge {
namespace {

constexpr int64_t NOW = 1000000;
constexpr int64_t TIMEOUT_MS = 90000;

// An action as the tables spell it: its kind's name, and its text when it has one.
std::string spelled(const Action& a) {
  switch (a.kind) {
    case ACTION_STATUS: return "STATUS " + a.text;
    case ACTION_REPLY: return "REPLY " + a.text;
    case ACTION_CHECK_BUSY: return "CHECK_BUSY";
    case ACTION_WRITE_REQUEST: return std::string("WRITE_REQUEST ") + a.line;
    case ACTION_ACCEPT_RECORDS: return std::string("ACCEPT_RECORDS ") + a.record.slots[base::SLOT_ACCOUNT];
    case ACTION_LOOK_FOR_ANSWER: return "LOOK_FOR_ANSWER";
    case ACTION_CHECK_DEADLINE_FILES: return "CHECK_DEADLINE_FILES";
    case ACTION_DELETE_TIMEOUT_FILES: return "DELETE_TIMEOUT_FILES";
    case ACTION_DELETE_ANSWER: return "DELETE_ANSWER";
    case ACTION_FINISH_TRANSACTION: return "FINISH_TRANSACTION";
    case ACTION_SHOW_RESULT: return "SHOW_RESULT " + a.text;
  }
  return "?";
}

std::vector<std::string> spelled(const Outcome& out) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < out.count; ++i) all.push_back(spelled(out.actions[i]));
  return all;
}

Event event(EventKind kind, const char* line = "") {
  Event e;
  e.kind = kind;
  e.now_ms = NOW;
  e.line = line;
  return e;
}

Event busy(BusyResult result) {
  Event e = event(EVENT_BUSY_RESULT);
  e.busy = result;
  return e;
}

Event deadline(bool request, bool answer) {
  Event e = event(EVENT_DEADLINE);
  e.request_present = request;
  e.answer_present = answer;
  return e;
}

Transaction started(LinkState state) {
  Transaction t;
  transaction_start(t, TIMEOUT_MS, NOW - TIMEOUT_MS / 2);
  t.link_state = state;
  return t;
}

using Actions = std::vector<std::string>;

struct StepCase {
  const char* name;
  LinkState state;
  std::vector<Event> before;  // events that bring the transaction where the case starts
  Event event;
  Actions actions;
  LinkState next;
  bool owed;
};

TEST(TransactionStep, Table) {
  const char* request = "\"SALE\",\"C\",\"\",\"4111111111111111\",\"1229\",\"5.00\"";
  const StepCase cases[] = {
      {"RDY asks whether the directory is busy", LINK_IDLE, {}, event(EVENT_POS_LINE, "RDY"),
       {"CHECK_BUSY"}, LINK_IDLE, false},
      {"not busy", LINK_IDLE, {}, busy(BUSY_NO),
       {"STATUS Received ready request", "REPLY ICOK"}, LINK_IDLE, false},
      {"busy", LINK_IDLE, {}, busy(BUSY_YES),
       {"STATUS Received ready request - BUSY", "REPLY BUSY"}, LINK_IDLE, false},
      {"a directory that cannot be looked at is busy", LINK_IDLE, {}, busy(BUSY_UNKNOWN),
       {"STATUS Received ready request - BUSY", "REPLY BUSY"}, LINK_IDLE, false},
      {"ICOK taken: ready", LINK_IDLE, {busy(BUSY_NO)}, event(EVENT_REPLY_DELIVERED), {},
       LINK_READY, false},
      {"ICOK not taken: still idle, owed", LINK_IDLE, {busy(BUSY_NO)},
       event(EVENT_REPLY_NOT_DELIVERED), {}, LINK_IDLE, true},
      {"owed ICOK goes out on the next pass", LINK_IDLE,
       {busy(BUSY_NO), event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_PASS), {"REPLY ICOK"},
       LINK_IDLE, true},
      {"owed ICOK taken at last: ready", LINK_IDLE,
       {busy(BUSY_NO), event(EVENT_REPLY_NOT_DELIVERED), event(EVENT_PASS)},
       event(EVENT_REPLY_DELIVERED), {}, LINK_READY, false},
      {"a new RDY drops an owed ICOK and asks again", LINK_IDLE,
       {busy(BUSY_NO), event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_POS_LINE, "RDY"),
       {"CHECK_BUSY"}, LINK_IDLE, false},
      {"a lost port drops an owed ICOK", LINK_IDLE,
       {busy(BUSY_NO), event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_PORT_LOST),
       {"STATUS Serial port lost - retrying"}, LINK_IDLE, false},
      {"lower-case rdy", LINK_IDLE, {}, event(EVENT_POS_LINE, "rdy"),
       {"STATUS Received error", "REPLY ERR"}, LINK_IDLE, false},
      {"two characters are noise", LINK_IDLE, {}, event(EVENT_POS_LINE, "AB"), {}, LINK_IDLE, false},
      {"an empty line is noise", LINK_IDLE, {}, event(EVENT_POS_LINE, ""), {}, LINK_IDLE, false},
      {"request line is written", LINK_READY, {}, event(EVENT_POS_LINE, request),
       {std::string("WRITE_REQUEST ") + request}, LINK_READY, false},
      {"a thirtieth character rejects the line", LINK_READY, {},
       event(EVENT_POS_LINE, "\"123456789012345678901234567890\""),
       {"STATUS Received error", "REPLY ERR"}, LINK_READY, false},
      {"written: records, status, ICPROCESS", LINK_READY, {event(EVENT_POS_LINE, request)},
       event(EVENT_REQUEST_WRITTEN),
       {"ACCEPT_RECORDS ************1111", "STATUS Received transaction request",
        "REPLY ICPROCESS"},
       LINK_READY, false},
      {"ICPROCESS taken: pending", LINK_READY,
       {event(EVENT_POS_LINE, request), event(EVENT_REQUEST_WRITTEN)},
       event(EVENT_REPLY_DELIVERED), {}, LINK_PENDING, false},
      {"request file not written", LINK_READY, {event(EVENT_POS_LINE, request)},
       event(EVENT_REQUEST_FAILED), {"STATUS Error in file create", "REPLY ERR"}, LINK_READY,
       false},
      {"ERR taken: idle", LINK_READY, {event(EVENT_POS_LINE, request), event(EVENT_REQUEST_FAILED)},
       event(EVENT_REPLY_DELIVERED), {}, LINK_IDLE, false},
      {"any line while pending", LINK_PENDING, {}, event(EVENT_POS_LINE, "RDY"),
       {"STATUS Received error", "REPLY ERR"}, LINK_PENDING, false},
      {"a complete answer", LINK_PENDING, {}, event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n"),
       {"STATUS Response received, completing transaction", "REPLY \"YOK\"\n"}, LINK_PENDING,
       false},
      {"answer taken: deleted, finished, shown", LINK_PENDING,
       {event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")}, event(EVENT_REPLY_DELIVERED),
       {"DELETE_ANSWER", "FINISH_TRANSACTION", "SHOW_RESULT \"YOK\"\n"}, LINK_IDLE, false},
      {"answer not taken: it waits in its file", LINK_PENDING,
       {event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")}, event(EVENT_REPLY_NOT_DELIVERED), {},
       LINK_PENDING, false},
      {"an unreadable answer", LINK_PENDING, {}, event(EVENT_ANSWER_UNREADABLE),
       {"REPLY \"POS ERROR\""}, LINK_PENDING, false},
      {"POS ERROR taken", LINK_PENDING, {event(EVENT_ANSWER_UNREADABLE)},
       event(EVENT_REPLY_DELIVERED), {"DELETE_ANSWER", "FINISH_TRANSACTION"}, LINK_IDLE, false},
      {"an answer without its line end yet", LINK_PENDING, {}, event(EVENT_ANSWER_SETTLING), {},
       LINK_PENDING, false},
      {"a pass before the deadline", LINK_PENDING, {}, event(EVENT_PASS), {}, LINK_PENDING, false},
      {"deadline, no request file", LINK_PENDING, {}, deadline(false, false), {}, LINK_PENDING,
       false},
      {"deadline with an answer: relayed instead", LINK_PENDING, {}, deadline(true, true),
       {"LOOK_FOR_ANSWER"}, LINK_PENDING, false},
      {"deadline: files deleted", LINK_PENDING, {}, deadline(true, false),
       {"DELETE_TIMEOUT_FILES"}, LINK_PENDING, false},
      {"time-out files gone", LINK_PENDING, {}, event(EVENT_TIMEOUT_FILES_DELETED),
       {"STATUS Device timed out", "REPLY TIMEOUT"}, LINK_PENDING, false},
      {"time-out files stay: still TIMEOUT", LINK_PENDING, {},
       event(EVENT_TIMEOUT_FILES_NOT_DELETED), {"STATUS Device timed out", "REPLY TIMEOUT"},
       LINK_PENDING, false},
      {"TIMEOUT taken", LINK_PENDING, {event(EVENT_TIMEOUT_FILES_DELETED)},
       event(EVENT_REPLY_DELIVERED), {"FINISH_TRANSACTION"}, LINK_IDLE, false},
      {"TIMEOUT not taken: owed", LINK_PENDING, {event(EVENT_TIMEOUT_FILES_DELETED)},
       event(EVENT_REPLY_NOT_DELIVERED), {}, LINK_PENDING, true},
      {"owed TIMEOUT goes out before any look", LINK_PENDING,
       {event(EVENT_TIMEOUT_FILES_DELETED), event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_PASS),
       {"REPLY TIMEOUT"}, LINK_PENDING, true},
      {"owed TIMEOUT outlives a POS line", LINK_PENDING,
       {event(EVENT_TIMEOUT_FILES_DELETED), event(EVENT_REPLY_NOT_DELIVERED)},
       event(EVENT_POS_LINE, "RDY"), {"STATUS Received error", "REPLY ERR"}, LINK_PENDING, true},
      {"owed TIMEOUT outlives a lost port", LINK_PENDING,
       {event(EVENT_TIMEOUT_FILES_DELETED), event(EVENT_REPLY_NOT_DELIVERED)},
       event(EVENT_PORT_LOST), {"STATUS Serial port lost - retrying"}, LINK_PENDING, true},
      {"an answer taken settles an owed TIMEOUT", LINK_PENDING,
       {event(EVENT_TIMEOUT_FILES_DELETED), event(EVENT_REPLY_NOT_DELIVERED),
        event(EVENT_ANSWER_COMPLETE, "\"NNO\"\n")},
       event(EVENT_REPLY_DELIVERED),
       {"DELETE_ANSWER", "FINISH_TRANSACTION", "SHOW_RESULT \"NNO\"\n"}, LINK_IDLE, false},
      {"a lost port forgets READY", LINK_READY, {}, event(EVENT_PORT_LOST),
       {"STATUS Serial port lost - retrying"}, LINK_IDLE, false},
      {"a lost port keeps PENDING", LINK_PENDING, {}, event(EVENT_PORT_LOST),
       {"STATUS Serial port lost - retrying"}, LINK_PENDING, false},
      {"the port is back", LINK_IDLE, {}, event(EVENT_PORT_BACK),
       {"STATUS Serial port restored"}, LINK_IDLE, false},
  };
  for (const StepCase& c : cases) {
    Transaction t = started(c.state);
    for (const Event& e : c.before) transaction_step(t, e);
    const Outcome out = transaction_step(t, c.event);
    EXPECT_EQ(spelled(out), c.actions) << c.name;
    EXPECT_EQ(t.link_state, c.next) << c.name;
    EXPECT_EQ(t.owed, c.owed) << c.name;
  }
}

TEST(TransactionStep, DeadlineIsArmedAtStartAndWhenTheRequestIsWritten) {
  Transaction t;
  transaction_start(t, TIMEOUT_MS, 5000);
  EXPECT_EQ(transaction_deadline(t), 5000 + TIMEOUT_MS);
  t.link_state = LINK_READY;
  transaction_step(t, event(EVENT_POS_LINE, "\"A\""));
  Event written = event(EVENT_REQUEST_WRITTEN);
  written.now_ms = 7000;
  transaction_step(t, written);
  EXPECT_EQ(transaction_deadline(t), 7000 + TIMEOUT_MS);
  // A failed request file leaves the deadline as it was.
  transaction_step(t, event(EVENT_REPLY_DELIVERED));
  t.link_state = LINK_READY;
  transaction_step(t, event(EVENT_POS_LINE, "\"B\""));
  transaction_step(t, event(EVENT_REQUEST_FAILED));
  EXPECT_EQ(transaction_deadline(t), 7000 + TIMEOUT_MS);
}

TEST(TransactionStep, TimedOutExactlyAtTheDeadline) {
  const struct {
    int64_t offset;
    Actions actions;
  } cases[] = {{-1, {}}, {0, {"CHECK_DEADLINE_FILES"}}, {1, {"CHECK_DEADLINE_FILES"}}};
  for (const auto& c : cases) {
    Transaction t = started(LINK_PENDING);
    Event pass = event(EVENT_PASS);
    pass.now_ms = transaction_deadline(t) + c.offset;
    EXPECT_EQ(spelled(transaction_step(t, pass)), c.actions) << c.offset;
  }
}

TEST(TransactionStep, TheCardNumberIsWipedOnceShownMasked) {
  const char* request = "\"SALE\",\"C\",\"\",\"4111111111111111\",\"1229\",\"5.00\",\"EXTRA\"";
  for (EventKind result : {EVENT_REQUEST_WRITTEN, EVENT_REQUEST_FAILED}) {
    Transaction t = started(LINK_READY);
    transaction_step(t, event(EVENT_POS_LINE, request));
    transaction_step(t, event(result));
    EXPECT_EQ(std::string(t.fields.rows[base::SLOT_ACCOUNT]), "") << result;
    EXPECT_EQ(std::string(t.fields.rows[6]), "EXTRA") << result;
  }
  Transaction t = started(LINK_READY);
  transaction_step(t, event(EVENT_POS_LINE, "\"A\",\"B\",\"C\",\"4111111111111111\",\"123456789012345678901234567890\""));
  EXPECT_EQ(std::string(t.fields.rows[base::SLOT_ACCOUNT]), "");
}

TEST(TransactionStep, AcceptedRecordHoldsTheFirstSixFields) {
  const std::string comment(29, 'c');
  const std::string request =
      "\"SALE\",\"CLERK7\",\"" + comment + "\",\"4111111111111111\",\"1229\",\"12.34\",\"EXTRA\"";
  Transaction t = started(LINK_READY);
  transaction_step(t, event(EVENT_POS_LINE, request.c_str()));
  const Outcome out = transaction_step(t, event(EVENT_REQUEST_WRITTEN));
  ASSERT_GE(out.count, 1u);
  ASSERT_EQ(out.actions[0].kind, ACTION_ACCEPT_RECORDS);
  const std::vector<std::string> expected = {"SALE", "CLERK7", std::string(24, 'c'),
                                             "************1111", "1229", "12.34"};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(std::string(out.actions[0].record.slots[k]), expected[k]) << k;
}

}  // namespace
}  // namespace velmorad::bridge
