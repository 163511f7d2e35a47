// The transaction's rules as tables: a state and an event in, the actions and the
// next state out. No port, no directory, no clock.
#include "bridge/transaction.h"

#include <gtest/gtest.h>

#include "bridge/journal_entry.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace velmorad::bridge {
namespace {

// Events from `event` carry this time unless `at` moves them, and the durations in the expected
// journal lines are differences from it: accepted at NOW and answered at NOW + 2150 reads "after
// 2.150 s". It is far above TIMEOUT_MS, so that `started` can place a start before it without a
// negative time.
constexpr int64_t NOW = 1000000;
// The expected texts are spelled out for this value, "after 90.000 s" and "after 90.010 s" among
// them, so another value here needs those strings changed with it.
constexpr int64_t TIMEOUT_MS = 90000;
// 1090000. Cases that begin with ACCEPTED use it. A transaction taken straight from `started` has
// the earlier deadline PASSED, 1045000, because no request written has armed its deadline anew.
constexpr int64_t DUE = NOW + TIMEOUT_MS;  // the deadline of a request accepted at NOW

// These words are part of the expected lines, as in "LOG warning ...", so a changed priority fails
// a case even when its text stays the same.
std::string priority_name(JournalPriority p) {
  switch (p) {
    case JOURNAL_ERR: return "err";
    case JOURNAL_WARNING: return "warning";
    case JOURNAL_NOTICE: return "notice";
    case JOURNAL_INFO: return "info";
    case JOURNAL_DEBUG: return "debug";
  }
  // Reached by a value that is none of the five. It matches no expected line, so such a priority
  // shows as a failed comparison.
  return "?";
}

// An action as the tables spell it: its kind's name, and its text when it has one.
std::string spelled(const Action& a) {
  // Kinds that carry data add the one piece the tables compare. The others are their name alone,
  // so what else such an action holds is not checked through this spelling.
  switch (a.kind) {
    // One operand has to be a std::string: two C strings cannot be joined with `+`.
    case ACTION_STATUS: return std::string("STATUS ") + a.text;
    case ACTION_REPLY: return std::string("REPLY ") + a.text;
    case ACTION_CHECK_BUSY: return "CHECK_BUSY";
    // The line is spelled whole, card number included, so a table can tell that what goes to the
    // file is what the POS sent, byte for byte.
    case ACTION_WRITE_REQUEST: return std::string("WRITE_REQUEST ") + a.line;
    case ACTION_ACCEPT_RECORDS:
      // One slot stands for the whole record, and the tables expect it masked, as
      // "************1111". The six slots are compared together in
      // AcceptedRecordHoldsTheFirstSixFields.
      return std::string("ACCEPT_RECORDS ") + a.record->slots[base::SLOT_ACCOUNT];
    case ACTION_LOOK_FOR_ANSWER: return "LOOK_FOR_ANSWER";
    case ACTION_CHECK_DEADLINE_FILES: return "CHECK_DEADLINE_FILES";
    case ACTION_DELETE_TIMEOUT_FILES: return "DELETE_TIMEOUT_FILES";
    case ACTION_DELETE_ANSWER: return "DELETE_ANSWER";
    case ACTION_FINISH_TRANSACTION: return "FINISH_TRANSACTION";
    case ACTION_SHOW_RESULT: return std::string("SHOW_RESULT ") + a.text;
    // Rendering the entry here lets one string check its priority, its words and its duration. The
    // entry's event kind is not in the text; tests that need it call journal_entry_fields.
    case ACTION_LOG: return "LOG " + priority_name(a.priority) + " " + journal_entry_text(a.entry);
  }
  // A kind without a case above ends here and can equal no expected action.
  return "?";
}

// The strings keep the order of the actions, so a table row fails when the right actions come in
// the wrong order. They are copies too: `line` and `record` are reached through pointers in an
// action, while the spelled text stands by itself after later steps.
std::vector<std::string> spelled(const Outcome& out) {
  std::vector<std::string> all;
  // `count` says how many entries of the array are filled; what lies beyond it is not part of the
  // outcome.
  for (std::size_t i = 0; i < out.count; ++i) all.push_back(spelled(out.actions[i]));
  return all;
}

// The other event builders start from this one, so fields they do not set keep the defaults of
// Event. The event holds the pointer it is given and no copy of the text: a line built in a
// std::string has to outlive each step that takes the event.
Event event(EventKind kind, const char* line = "") {
  Event e;
  e.kind = kind;
  e.now_ms = NOW;
  e.line = line;
  return e;
}

// Takes a copy and gives it back with the new time, so a shared event is left as it was. It can
// wrap an event from another builder, as in at(DUE, event(EVENT_PASS)).
Event at(int64_t now_ms, Event e) {
  e.now_ms = now_ms;
  return e;
}

// An answer's line as the executor read it: `length` bytes, which may hold a NUL.
Event sized(Event e, int64_t length) {
  // With "" as its line an event looks empty when read as a C string. A length of 42 marks it as a
  // line whose first byte is NUL, and the table expects "REPLY " for it where a plain "" gets "POS
  // ERROR".
  e.line_length = length;
  return e;
}

// The time is NOW even when the events before it in a case are later. That does no harm to the
// tables, because the replies and status lines expected for a busy result hold no duration.
Event busy(BusyResult result) {
  Event e = event(EVENT_BUSY_RESULT);
  e.busy = result;
  return e;
}

// What a look at the deadline found. Past the deadline of an open request, (true, false) begins
// the time-out, (true, true) asks for the answer first, and (false, false) means that the
// authorizer has the request. The default time lies before the deadline, where a look is expected
// to do nothing.
Event deadline(bool request, bool answer, int64_t now_ms = NOW) {
  Event e = at(now_ms, event(EVENT_DEADLINE));
  e.request_present = request;
  e.answer_present = answer;
  return e;
}

// A look at the deadline that met `error`; `absent`: it found no local directory,
// so no request file.
Event failed_deadline(int error, bool absent, int64_t now_ms = NOW) {
  // Both files are given as not there, because a failed look has seen neither. The two fields set
  // below keep that apart from a look that found the directory empty: EIO with `absent` false is a
  // fault to report, ENOENT with `absent` true is none.
  Event e = deadline(false, false, now_ms);
  e.error = error;
  e.directory_absent = absent;
  return e;
}

// A transaction put straight into `state` without the dialogue that leads there. LINK_PENDING made
// this way has no accepted request behind it, which is why the journal lines expected from it have
// no "after ... s" and why a missing request file brings no warning.
Transaction started(LinkState state) {
  Transaction t;
  // Started half a time-out before NOW, at 955000, so its deadline is 1045000: still ahead for
  // events at NOW, and reached at PASSED.
  transaction_start(t, TIMEOUT_MS, NOW - TIMEOUT_MS / 2);
  // Set after transaction_start, so the state asked for is the one the case begins in.
  t.link_state = state;
  return t;
}

using Actions = std::vector<std::string>;

// One row of a table. The events in `before` are stepped without a look at what they bring; the
// outcome of `event` alone is compared. A rule about an earlier step therefore needs a row of its
// own.
struct StepCase {
  // Printed when a comparison fails, and the one thing that tells which row it was.
  const char* name;
  LinkState state;
  std::vector<Event> before;  // events that bring the transaction where the case starts
  Event event;
  // Compared whole and in order. An empty list is a claim as well: the step must do nothing.
  Actions actions;
  // The link's state after `event`, which for replies often stays as it was until the line has
  // taken them: ICOK sent leaves LINK_IDLE, ICOK delivered makes LINK_READY.
  LinkState next;
  // Whether a reply the line did not take is still to be got across. It stays true while that
  // reply is on its second try, and becomes false when it is delivered or dropped.
  bool owed;
};

// Each row gets a transaction of its own, so rows do not affect one another and may stand in any
// order. The checks are EXPECT, not ASSERT: one broken row does not hide those after it.
void run_cases(const std::vector<StepCase>& cases) {
  for (const StepCase& c : cases) {
    Transaction t = started(c.state);
    // The outcomes are dropped here. A wrong action on the way shows only if it changes what the
    // last step does or the state it leaves.
    for (const Event& e : c.before) transaction_step(t, e);
    const Outcome out = transaction_step(t, c.event);
    EXPECT_EQ(spelled(out), c.actions) << c.name;
    EXPECT_EQ(t.link_state, c.next) << c.name;
    EXPECT_EQ(t.owed, c.owed) << c.name;
  }
}

// `first` is taken by value, so a shared sequence such as ACCEPTED can be extended again and again
// without being changed. TIMED_OUT_NOT_WITHDRAWN is built with it when the program starts; objects
// of one source file are initialised in the order they are defined, so ACCEPTED has to stand above
// it.
std::vector<Event> then(std::vector<Event> first, std::initializer_list<Event> more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Its first, fourth and sixth fields come back in the expected texts as type SALE, card ending
// 1111 and amount 5.00. The quotes belong to the line as the POS sends it.
const char* const REQUEST = "\"SALE\",\"C\",\"\",\"4111111111111111\",\"1229\",\"5.00\"";

// From LINK_READY: the request line accepted at NOW and ICPROCESS taken.
const std::vector<Event> ACCEPTED = {event(EVENT_POS_LINE, REQUEST), event(EVENT_REQUEST_WRITTEN),
                                     event(EVENT_REPLY_DELIVERED)};

// EACCES is what the expected texts show as "Permission denied". The path defaults to the
// request's file; a case that compares the text of an answer's refusal has to pass the answer's
// path, while one that looks at phases alone can leave it.
Event not_deleted(EventKind kind, int64_t now_ms, const char* path = "/srv/tx/ICVER001.REQ") {
  Event e = at(now_ms, event(kind));
  e.error = EACCES;
  e.path = path;
  return e;
}

// The time of the look and the time since which the answer has been without its line end are given
// apart, so a case can report at DUE an answer that has been so since DUE - 100.
Event settling(int64_t now_ms, int64_t since_ms) {
  Event e = at(now_ms, event(EVENT_ANSWER_SETTLING));
  e.since_ms = since_ms;
  return e;
}

// ... then its deadline passed with the request file still there and its deletion
// refused: TIMEOUT given and taken.
const std::vector<Event> TIMED_OUT_NOT_WITHDRAWN =
    then(ACCEPTED, {at(DUE, event(EVENT_PASS)), deadline(true, false, DUE),
                    not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, DUE),
                    at(DUE, event(EVENT_REPLY_DELIVERED))});

// The deadline of a transaction as `started` leaves it, passed.
constexpr int64_t PASSED = NOW + TIMEOUT_MS / 2;

// The rules one step at a time, most rows starting in a state set by hand. Rows that need a
// request accepted at a known time, with durations in their journal lines, are in the tests
// further down.
TEST(TransactionStep, Table) {
  const char* request = REQUEST;
  // At PASSED, 1045000, and not at DUE: the rows that use it start in LINK_PENDING by hand and
  // keep the deadline of `started`. The same look one millisecond earlier is expected to do
  // nothing.
  const Event due = deadline(true, false, PASSED);  // the time-out begins
  // It counts only after `due`, which asks for the deletion; a row below gives it alone and
  // expects nothing. The later tests have a `gone` of their own with the opposite meaning: the
  // request had been taken before it could be deleted.
  const Event gone = event(EVENT_TIMEOUT_FILES_DELETED);
  // The rows on an owed ICOK show how replies go. BUSY_NO brings REPLY ICOK and its status; not
  // delivered, it is owed and the link stays idle; the next pass sends the reply again without the
  // status; once delivered, nothing is owed and the link is ready. An owed ICOK is dropped by a
  // new RDY or a lost port, while an owed TIMEOUT outlives both, because the POS has to learn how
  // its transaction ended.
  const std::vector<StepCase> cases = {
      {"RDY asks whether the directory is busy", LINK_IDLE, {}, event(EVENT_POS_LINE, "RDY"),
       {"CHECK_BUSY"}, LINK_IDLE, false},
      {"not busy", LINK_IDLE, {}, busy(BUSY_NO),
       {"REPLY ICOK", "STATUS Received ready request"}, LINK_IDLE, false},
      {"busy", LINK_IDLE, {}, busy(BUSY_YES),
       {"REPLY BUSY", "STATUS Received ready request - BUSY"}, LINK_IDLE, false},
      {"a directory that cannot be looked at is busy", LINK_IDLE, {}, busy(BUSY_UNKNOWN),
       {"REPLY BUSY", "STATUS Received ready request - BUSY"}, LINK_IDLE, false},
      {"a look that did not come back in time: busy", LINK_IDLE, {}, busy(BUSY_LATE),
       {"REPLY BUSY", "STATUS Received ready request - BUSY"}, LINK_IDLE, false},
      {"a directory swapped since the last look: busy", LINK_IDLE, {}, busy(BUSY_MOVED),
       {"REPLY BUSY", "STATUS Received ready request - BUSY"}, LINK_IDLE, false},
      {"a local directory that is not there holds nothing", LINK_IDLE, {},
       busy(BUSY_NO_DIRECTORY), {"REPLY ICOK", "STATUS Received ready request"}, LINK_IDLE, false},
      {"ICOK taken: ready", LINK_IDLE, {busy(BUSY_NO)}, event(EVENT_REPLY_DELIVERED), {},
       LINK_READY, false},
      {"ICOK not taken: still idle, owed", LINK_IDLE, {busy(BUSY_NO)},
       event(EVENT_REPLY_NOT_DELIVERED), {}, LINK_IDLE, true},
      {"owed ICOK goes out on the next pass", LINK_IDLE,
       {busy(BUSY_NO), event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_PASS), {"REPLY ICOK"},
       LINK_IDLE, true},
      {"a later reply drops an owed one: it was for an earlier line", LINK_IDLE,
       {busy(BUSY_YES), event(EVENT_REPLY_NOT_DELIVERED)}, busy(BUSY_NO),
       {"REPLY ICOK", "STATUS Received ready request"}, LINK_IDLE, false},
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
       {"REPLY ERR", "STATUS Received error"}, LINK_IDLE, false},
      {"two characters are noise", LINK_IDLE, {}, event(EVENT_POS_LINE, "AB"), {}, LINK_IDLE, false},
      {"an empty line is noise", LINK_IDLE, {}, event(EVENT_POS_LINE, ""), {}, LINK_IDLE, false},
      {"request line is written", LINK_READY, {}, event(EVENT_POS_LINE, request),
       {std::string("WRITE_REQUEST ") + request}, LINK_WRITING, false},
      {"a thirtieth character rejects the line", LINK_READY, {},
       event(EVENT_POS_LINE, "\"123456789012345678901234567890\""),
       {"REPLY ERR", "STATUS Received error"}, LINK_READY, false},
      {"written: records, status, ICPROCESS", LINK_READY, {event(EVENT_POS_LINE, request)},
       event(EVENT_REQUEST_WRITTEN),
       {"REPLY ICPROCESS", "STATUS Received transaction request", "ACCEPT_RECORDS ************1111",
        "LOG info Transaction accepted: type SALE, amount 5.00, card ending 1111"},
       LINK_PENDING, false},
      {"ICPROCESS taken: pending", LINK_READY,
       {event(EVENT_POS_LINE, request), event(EVENT_REQUEST_WRITTEN)},
       event(EVENT_REPLY_DELIVERED), {}, LINK_PENDING, false},
      {"request file not written", LINK_READY, {event(EVENT_POS_LINE, request)},
       event(EVENT_REQUEST_FAILED),
       {"REPLY ERR", "STATUS Error in file create", "LOG err Request file not written"},
       LINK_IDLE, false},
      {"ERR taken: idle", LINK_READY, {event(EVENT_POS_LINE, request), event(EVENT_REQUEST_FAILED)},
       event(EVENT_REPLY_DELIVERED), {}, LINK_IDLE, false},
      {"any line while pending", LINK_PENDING, {}, event(EVENT_POS_LINE, "RDY"),
       {"REPLY ERR", "STATUS Received error"}, LINK_PENDING, false},
      {"a complete answer", LINK_PENDING, {}, event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n"),
       {"REPLY \"YOK\"\n", "STATUS Response received, completing transaction"}, LINK_PENDING,
       false},
      {"answer taken: deleted, finished, shown", LINK_PENDING,
       {event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")}, event(EVENT_REPLY_DELIVERED),
       {"LOG info Transaction approved: code OK", "DELETE_ANSWER", "FINISH_TRANSACTION",
        "SHOW_RESULT \"YOK\"\n"},
       LINK_IDLE, false},
      {"answer not taken: it waits in its file", LINK_PENDING,
       {event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")}, event(EVENT_REPLY_NOT_DELIVERED), {},
       LINK_PENDING, false},
      {"an unreadable answer", LINK_PENDING, {}, event(EVENT_ANSWER_UNREADABLE),
       {"REPLY \"POS ERROR\""}, LINK_PENDING, false},
      {"an answer complete with an empty first line (a Ctrl-Z first)", LINK_PENDING, {},
       event(EVENT_ANSWER_COMPLETE, ""), {"REPLY \"POS ERROR\""}, LINK_PENDING, false},
      {"an empty answer's POS ERROR taken", LINK_PENDING, {event(EVENT_ANSWER_COMPLETE, "")},
       event(EVENT_REPLY_DELIVERED),
       {"LOG warning Transaction ended with POS ERROR: the answer could not be read",
        "DELETE_ANSWER", "FINISH_TRANSACTION"},
       LINK_IDLE, false},
      {"a first line that begins with a NUL is a line, not an empty answer", LINK_PENDING, {},
       sized(event(EVENT_ANSWER_COMPLETE, ""), 42),
       {"REPLY ", "STATUS Response received, completing transaction"}, LINK_PENDING, false},
      {"a first line of its LF alone is an answer", LINK_PENDING, {},
       event(EVENT_ANSWER_COMPLETE, "\n"),
       {"REPLY \n", "STATUS Response received, completing transaction"}, LINK_PENDING, false},
      {"POS ERROR taken", LINK_PENDING, {event(EVENT_ANSWER_UNREADABLE)},
       event(EVENT_REPLY_DELIVERED),
       {"LOG warning Transaction ended with POS ERROR: the answer could not be read",
        "DELETE_ANSWER", "FINISH_TRANSACTION"},
       LINK_IDLE, false},
      {"an answer without its line end yet", LINK_PENDING, {}, event(EVENT_ANSWER_SETTLING), {},
       LINK_PENDING, false},
      {"a pass before the deadline", LINK_PENDING, {}, event(EVENT_PASS), {}, LINK_PENDING, false},
      {"deadline, no request file", LINK_PENDING, {}, deadline(false, false), {}, LINK_PENDING,
       false},
      {"deadline with an answer: relayed instead", LINK_PENDING, {}, deadline(true, true, PASSED),
       {"LOOK_FOR_ANSWER"}, LINK_PENDING, false},
      {"deadline: files deleted", LINK_PENDING, {}, deadline(true, false, PASSED),
       {"DELETE_TIMEOUT_FILES"}, LINK_PENDING, false},
      {"a deadline look from before the deadline is no time-out", LINK_PENDING, {},
       deadline(true, false, PASSED - 1), {}, LINK_PENDING, false},
      {"a deadline look that failed: the fault said, no time-out yet", LINK_PENDING, {},
       failed_deadline(EIO, false, PASSED),
       {"STATUS Transaction directory: Input/output error",
        "LOG warning Transaction directory: Input/output error"},
       LINK_PENDING, false},
      {"the same fault at the next look: nothing", LINK_PENDING, {failed_deadline(EIO, false, PASSED)},
       failed_deadline(EIO, false, PASSED), {}, LINK_PENDING, false},
      {"a deadline look that found no local directory: no request there, no fault",
       LINK_PENDING, {}, failed_deadline(ENOENT, true, PASSED), {}, LINK_PENDING, false},
      {"time-out files gone", LINK_PENDING, {due}, event(EVENT_TIMEOUT_FILES_DELETED),
       {"REPLY TIMEOUT", "STATUS Device timed out"}, LINK_PENDING, false},
      {"a deletion result nobody asked for is no time-out", LINK_PENDING, {},
       event(EVENT_TIMEOUT_FILES_DELETED), {}, LINK_PENDING, false},
      {"TIMEOUT taken", LINK_PENDING, {due, gone}, event(EVENT_REPLY_DELIVERED),
       {"LOG notice Transaction timed out: TIMEOUT sent", "FINISH_TRANSACTION"}, LINK_IDLE, false},
      {"TIMEOUT not taken: owed", LINK_PENDING, {due, gone}, event(EVENT_REPLY_NOT_DELIVERED), {},
       LINK_PENDING, true},
      {"owed TIMEOUT goes out before any look", LINK_PENDING,
       {due, gone, event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_PASS), {"REPLY TIMEOUT"},
       LINK_PENDING, true},
      {"owed TIMEOUT outlives a POS line", LINK_PENDING,
       {due, gone, event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_POS_LINE, "RDY"),
       {"REPLY ERR", "STATUS Received error"}, LINK_PENDING, true},
      {"RDY while TIMEOUT is owed: BUSY, no new transaction before it", LINK_PENDING,
       {due, gone, event(EVENT_REPLY_NOT_DELIVERED), event(EVENT_POS_LINE, "RDY")}, busy(BUSY_NO),
       {"REPLY BUSY", "STATUS Received ready request - BUSY"}, LINK_PENDING, true},
      {"owed TIMEOUT outlives a lost port", LINK_PENDING,
       {due, gone, event(EVENT_REPLY_NOT_DELIVERED)}, event(EVENT_PORT_LOST),
       {"STATUS Serial port lost - retrying"}, LINK_PENDING, true},
      {"an answer taken settles an owed TIMEOUT", LINK_PENDING,
       {due, gone, event(EVENT_REPLY_NOT_DELIVERED), event(EVENT_ANSWER_COMPLETE, "\"NNO\"\n")},
       event(EVENT_REPLY_DELIVERED),
       {"LOG info Transaction declined: NO", "DELETE_ANSWER", "FINISH_TRANSACTION",
        "SHOW_RESULT \"NNO\"\n"},
       LINK_IDLE, false},
      {"a lost port forgets READY", LINK_READY, {}, event(EVENT_PORT_LOST),
       {"STATUS Serial port lost - retrying"}, LINK_IDLE, false},
      {"a lost port keeps PENDING", LINK_PENDING, {}, event(EVENT_PORT_LOST),
       {"STATUS Serial port lost - retrying"}, LINK_PENDING, false},
      {"the port is back", LINK_IDLE, {}, event(EVENT_PORT_BACK),
       {"STATUS Serial port restored"}, LINK_IDLE, false},
  };
  run_cases(cases);
}

// The deadline counts from the moment the request file is in place. Before that the transaction
// runs on the one armed at its start, 5000 + 90000 = 95000.
TEST(TransactionStep, DeadlineIsArmedAtStartAndWhenTheRequestIsWritten) {
  Transaction t;
  transaction_start(t, TIMEOUT_MS, 5000);
  EXPECT_EQ(t.request_deadline, 5000 + TIMEOUT_MS);
  // Set by hand in place of the RDY and ICOK that would lead here.
  t.link_state = LINK_READY;
  // One field is enough for a request line. This event is stamped NOW, so a deadline counted from
  // the line would be 1090000.
  transaction_step(t, event(EVENT_POS_LINE, "\"A\""));
  Event written = event(EVENT_REQUEST_WRITTEN);
  // An earlier time than the line's own, chosen to tell the two apart: the deadline expected below
  // is 97000, counted from the write's result.
  written.now_ms = 7000;
  transaction_step(t, written);
  EXPECT_EQ(t.request_deadline, 7000 + TIMEOUT_MS);
  // A failed request file leaves the deadline as it was.
  transaction_step(t, event(EVENT_REPLY_DELIVERED));
  // Taking ICPROCESS left the link pending, where a second request line would be refused; this
  // puts it back where one is accepted.
  t.link_state = LINK_READY;
  transaction_step(t, event(EVENT_POS_LINE, "\"B\""));
  transaction_step(t, event(EVENT_REQUEST_FAILED));
  // Still 97000: neither the second line nor its failed write has moved it.
  EXPECT_EQ(t.request_deadline, 7000 + TIMEOUT_MS);
}

// The deadline itself already counts as passed. With `started` it is 1045000: a pass at 1044999
// does nothing, one at 1045000 or 1045001 asks for a look at the files. The pass does not time
// anything out by itself, since an answer may lie there unread.
TEST(TransactionStep, TimedOutExactlyAtTheDeadline) {
  const struct {
    int64_t offset;
    Actions actions;
  } cases[] = {{-1, {}}, {0, {"CHECK_DEADLINE_FILES"}}, {1, {"CHECK_DEADLINE_FILES"}}};
  for (const auto& c : cases) {
    // A new transaction for each offset, so a look asked for in one case cannot keep the next from
    // asking.
    Transaction t = started(LINK_PENDING);
    Event pass = event(EVENT_PASS);
    // Taken from the transaction and not from a constant, so the test is about the edge wherever
    // the deadline lies.
    pass.now_ms = t.request_deadline + c.offset;
    EXPECT_EQ(spelled(transaction_step(t, pass)), c.actions) << c.offset;
  }
}

// After a request has had its result, or has been refused, the account row of the field table has
// to be empty. The full number is needed until the line has been handed on for writing and no
// longer.
TEST(TransactionStep, TheCardNumberIsWipedOnceShownMasked) {
  // The seventh field is there to show how far the wipe goes: it has to empty the account's row
  // and leave row 6 as it was.
  const char* request = "\"SALE\",\"C\",\"\",\"4111111111111111\",\"1229\",\"5.00\",\"EXTRA\"";
  // Success and failure take different ways through the step, and the number must be gone after
  // both.
  for (EventKind result : {EVENT_REQUEST_WRITTEN, EVENT_REQUEST_FAILED}) {
    Transaction t = started(LINK_READY);
    transaction_step(t, event(EVENT_POS_LINE, request));
    transaction_step(t, event(result));
    EXPECT_EQ(std::string(t.fields.rows[base::SLOT_ACCOUNT]), "") << result;
    EXPECT_EQ(std::string(t.fields.rows[6]), "EXTRA") << result;
  }
  Transaction t = started(LINK_READY);
  // The fifth field has thirty characters, one more than a field may hold, so the line is refused
  // when the account has already been read into its row. No write result will follow to wipe it;
  // the refusal has to do so itself.
  transaction_step(t, event(EVENT_POS_LINE, "\"A\",\"B\",\"C\",\"4111111111111111\",\"123456789012345678901234567890\""));
  EXPECT_EQ(std::string(t.fields.rows[base::SLOT_ACCOUNT]), "");
}

// Follows one request into the record made for the display: which fields go in, how long they may
// be, and that the account goes in masked.
TEST(TransactionStep, AcceptedRecordHoldsTheFirstSixFields) {
  // Twenty-nine characters are the most a field may have without the line being refused, and more
  // than the record keeps of this one: 24 of them are expected below.
  const std::string comment(29, 'c');
  const std::string request =
      "\"SALE\",\"CLERK7\",\"" + comment + "\",\"4111111111111111\",\"1229\",\"12.34\",\"EXTRA\"";
  Transaction t = started(LINK_READY);
  transaction_step(t, event(EVENT_POS_LINE, request.c_str()));
  const Outcome out = transaction_step(t, event(EVENT_REQUEST_WRITTEN));
  // Found by its kind and not by its place, so this test does not depend on the order of the
  // actions, which the tables check.
  const Action* accept = nullptr;
  for (std::size_t i = 0; i < out.count; ++i) {
    if (out.actions[i].kind == ACTION_ACCEPT_RECORDS) accept = &out.actions[i];
  }
  // ASSERT, because the loop below reads through the pointer.
  ASSERT_NE(accept, nullptr);
  // The sixteen digits become twelve stars and the last four, and the 29 letters are cut to 24.
  // "EXTRA", the seventh field, has no slot here.
  const std::vector<std::string> expected = {"SALE", "CLERK7", std::string(24, 'c'),
                                             "************1111", "1229", "12.34"};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(std::string(accept->record->slots[k]), expected[k]) << k;
}

// Two things run apart once the deletion is refused. The POS gets its TIMEOUT once and the link
// goes idle, while the request file is tried again at each retry time until it is gone, taken, or
// a busy look finds no exchange file. Meanwhile deadline looks must not begin a second time-out,
// and RDY gets BUSY while the file stays.
TEST(TransactionStep, ATimeOutWhoseRequestStaysIsWithdrawnLaterWithoutASecondTimeout) {
  // Counted from the refusal, which comes at DUE in these sequences; the try after it is due
  // another DELETE_RETRY_MS later.
  const int64_t retry = DUE + DELETE_RETRY_MS;
  // Stops with the deletion asked for and its result still to come, so a row can choose how it
  // ends.
  const std::vector<Event> timing_out =
      then(ACCEPTED, {at(DUE, event(EVENT_PASS)), deadline(true, false, DUE)});
  // The second deletion is out and has no result yet. A pass in this state must not send a third,
  // even when another retry time has gone by.
  const std::vector<Event> retried = then(TIMED_OUT_NOT_WITHDRAWN, {at(retry, event(EVENT_PASS))});
  // An approval whose text after the Y is 123, hence "approved: code 123" in the journal. Relayed
  // at DUE + 3000, it is 93000 ms after acceptance: "after 93.000 s".
  const char* const late = "\"Y123\"\n";
  // The row in which no exchange file is left matters most for the next sale. A new request takes
  // the same file name, so a retry kept alive after BUSY_NO would delete that request; the row
  // expects the pass at the retry time to ask for a look and no deletion.
  run_cases({
      {"the deletion refused: TIMEOUT all the same, and a warning", LINK_READY, timing_out,
       not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, DUE),
       {"REPLY TIMEOUT", "STATUS Device timed out",
        "LOG warning Timed-out request could not be withdrawn: /srv/tx/ICVER001.REQ: Permission "
        "denied; trying again"},
       LINK_PENDING, false},
      {"TIMEOUT taken: finished, with the time it took", LINK_READY,
       then(timing_out, {not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, DUE)}),
       at(DUE, event(EVENT_REPLY_DELIVERED)),
       {"LOG notice Transaction timed out: TIMEOUT sent, after 90.000 s", "FINISH_TRANSACTION"},
       LINK_IDLE, false},
      {"before the retry time: nothing", LINK_READY, TIMED_OUT_NOT_WITHDRAWN,
       at(retry - 1, event(EVENT_PASS)), {}, LINK_IDLE, false},
      {"at the retry time the deletion goes again, TIMEOUT does not", LINK_READY,
       TIMED_OUT_NOT_WITHDRAWN, at(retry, event(EVENT_PASS)), {"DELETE_TIMEOUT_FILES"}, LINK_IDLE,
       false},
      {"refused again: the status line says so", LINK_READY, retried,
       not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, retry),
       {"STATUS Request could not be withdrawn - retrying"}, LINK_IDLE, false},
      {"the try after that comes a retry time later", LINK_READY,
       then(retried, {not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, retry)}),
       at(retry + DELETE_RETRY_MS, event(EVENT_PASS)), {"DELETE_TIMEOUT_FILES"}, LINK_IDLE, false},
      {"no second try while one is under way", LINK_READY, retried,
       at(retry + DELETE_RETRY_MS, event(EVENT_PASS)), {}, LINK_IDLE, false},
      {"withdrawn at last", LINK_READY, retried, at(retry, event(EVENT_TIMEOUT_FILES_DELETED)),
       {"STATUS Timed-out request withdrawn", "LOG notice Timed-out request withdrawn"}, LINK_IDLE,
       false},
      {"once withdrawn, passes look at the deadline's files again", LINK_READY,
       then(retried, {at(retry, event(EVENT_TIMEOUT_FILES_DELETED))}),
       at(retry + DELETE_RETRY_MS, event(EVENT_PASS)), {"CHECK_DEADLINE_FILES"}, LINK_IDLE, false},
      {"while it is withdrawn no deadline look is asked for", LINK_READY, TIMED_OUT_NOT_WITHDRAWN,
       at(DUE + 10, event(EVENT_PASS)), {}, LINK_IDLE, false},
      {"a deadline look meanwhile begins no second time-out", LINK_READY, TIMED_OUT_NOT_WITHDRAWN,
       deadline(true, false, DUE + 10), {}, LINK_IDLE, false},
      {"RDY while it stays: BUSY, and the status line says why", LINK_READY,
       TIMED_OUT_NOT_WITHDRAWN, busy(BUSY_YES),
       {"REPLY BUSY", "STATUS Request could not be withdrawn - retrying"}, LINK_IDLE, false},
      {"no exchange file left: nothing more is deleted, a new request may take the name",
       LINK_READY, then(TIMED_OUT_NOT_WITHDRAWN, {busy(BUSY_NO), event(EVENT_REPLY_DELIVERED)}),
       at(retry, event(EVENT_PASS)), {"CHECK_DEADLINE_FILES"}, LINK_READY, false},
      {"its answer comes: the request goes before the answer is relayed", LINK_READY,
       TIMED_OUT_NOT_WITHDRAWN, at(DUE + 3000, event(EVENT_ANSWER_COMPLETE, late)),
       {"DELETE_TIMEOUT_FILES", std::string("REPLY ") + late,
        "STATUS Response received, completing transaction"},
       LINK_IDLE, false},
      {"while the answer stays too, the request is tried again first", LINK_READY,
       then(TIMED_OUT_NOT_WITHDRAWN,
            {at(DUE + 100, event(EVENT_ANSWER_COMPLETE, late)),
             not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, DUE + 100),
             at(DUE + 100, event(EVENT_REPLY_DELIVERED)),
             not_deleted(EVENT_ANSWER_NOT_DELETED, DUE + 100, "ICVER001.ANS")}),
       at(DUE + 100 + DELETE_RETRY_MS, event(EVENT_PASS)), {"DELETE_TIMEOUT_FILES"}, LINK_IDLE,
       false},
      {"... and the answer once the request is withdrawn", LINK_READY,
       then(TIMED_OUT_NOT_WITHDRAWN,
            {at(DUE + 100, event(EVENT_ANSWER_COMPLETE, late)),
             at(DUE + 100, event(EVENT_TIMEOUT_FILES_DELETED)),
             at(DUE + 100, event(EVENT_REPLY_DELIVERED)),
             not_deleted(EVENT_ANSWER_NOT_DELETED, DUE + 100, "ICVER001.ANS")}),
       at(DUE + 100 + DELETE_RETRY_MS, event(EVENT_PASS)), {"DELETE_ANSWER", "CHECK_DEADLINE_FILES"},
       LINK_IDLE, false},
      {"the answer after TIMEOUT is relayed, and the journal warns", LINK_READY,
       then(TIMED_OUT_NOT_WITHDRAWN, {at(DUE + 3000, event(EVENT_ANSWER_COMPLETE, late))}),
       at(DUE + 3000, event(EVENT_REPLY_DELIVERED)),
       {"LOG warning Answer came after TIMEOUT and was sent to the POS: approved: code 123, "
        "after 93.000 s",
        "DELETE_ANSWER", "FINISH_TRANSACTION", std::string("SHOW_RESULT ") + late},
       LINK_IDLE, false},
      {"an unreadable answer after TIMEOUT: the journal warns too", LINK_READY,
       then(TIMED_OUT_NOT_WITHDRAWN, {at(DUE + 3000, event(EVENT_ANSWER_UNREADABLE))}),
       at(DUE + 3000, event(EVENT_REPLY_DELIVERED)),
       {"LOG warning Answer came after TIMEOUT and was sent to the POS: ended with POS ERROR: the "
        "answer could not be read, after 93.000 s",
        "DELETE_ANSWER", "FINISH_TRANSACTION"},
       LINK_IDLE, false},
  });
}

// While the request file is on its way (a share that hangs), the POS hears nothing
// of it but its own word: ICPROCESS once the file is in place, ERR once it never
// will be. Other lines are refused without being taken for a request.
TEST(TransactionStep, WhileTheRequestIsWrittenOtherLinesGetErrAndTheRequestKeepsItsOwnFields) {
  // The line accepted and its write not yet back, which is LINK_WRITING. Both ways out of it,
  // written and failed, are tried below.
  const std::vector<Event> writing = {event(EVENT_POS_LINE, REQUEST)};
  // RDY answered with ERR and that ERR delivered, so no reply is in flight when the write's result
  // comes.
  const std::vector<Event> refused_rdy =
      then(writing, {event(EVENT_POS_LINE, "RDY"), event(EVENT_REPLY_DELIVERED)});
  // The same four actions as without an interruption. SALE, 5.00 and 1111 have to come from the
  // line being written, although another line was read after it.
  const Actions accepted = {"REPLY ICPROCESS", "STATUS Received transaction request",
                            "ACCEPT_RECORDS ************1111",
                            "LOG info Transaction accepted: type SALE, amount 5.00, card ending 1111"};
  // ERR for a stray line and the request's own reply are separate matters. Delivering the first
  // leaves the link writing, and an undelivered one is dropped as soon as the request's word is
  // due, because the POS then waits for that word.
  run_cases({
      {"RDY while writing: ERR, not a request", LINK_READY, writing, event(EVENT_POS_LINE, "RDY"),
       {"REPLY ERR", "STATUS Received error"}, LINK_WRITING, false},
      {"a second request line while writing: ERR, nothing written", LINK_READY, writing,
       event(EVENT_POS_LINE, "\"REFUND\",\"X\",\"\",\"5500000000000004\",\"\",\"9.99\""),
       {"REPLY ERR", "STATUS Received error"}, LINK_WRITING, false},
      {"that ERR taken: still writing", LINK_READY, then(writing, {event(EVENT_POS_LINE, "RDY")}),
       event(EVENT_REPLY_DELIVERED), {}, LINK_WRITING, false},
      {"after it, the file in place: ICPROCESS with the request's own fields", LINK_READY,
       refused_rdy, event(EVENT_REQUEST_WRITTEN), accepted, LINK_PENDING, false},
      {"after it, the write failed: ERR, idle", LINK_READY, refused_rdy,
       event(EVENT_REQUEST_FAILED),
       {"REPLY ERR", "STATUS Error in file create", "LOG err Request file not written"}, LINK_IDLE,
       false},
      {"an ERR not taken is dropped by the request's own word", LINK_READY,
       then(writing, {event(EVENT_POS_LINE, "RDY"), event(EVENT_REPLY_NOT_DELIVERED)}),
       event(EVENT_REQUEST_WRITTEN), accepted, LINK_PENDING, false},
      {"a lost port keeps the write", LINK_READY, writing, event(EVENT_PORT_LOST),
       {"STATUS Serial port lost - retrying"}, LINK_WRITING, false},
      {"no deadline look while writing", LINK_READY, writing, at(PASSED, event(EVENT_PASS)), {},
       LINK_WRITING, false},
      {"a deadline look that comes back while writing deletes nothing", LINK_READY, writing,
       deadline(true, false, PASSED), {}, LINK_WRITING, false},
      {"an earlier request's answer relayed meanwhile leaves the write its own word", LINK_READY,
       then(writing, {event(EVENT_ANSWER_COMPLETE, "\"YOLD\"\n"), event(EVENT_REPLY_DELIVERED)}),
       event(EVENT_REQUEST_WRITTEN), accepted, LINK_PENDING, false},
      {"a write result with no request on its way is ignored", LINK_IDLE, {},
       event(EVENT_REQUEST_WRITTEN), {}, LINK_IDLE, false},
      {"... and a failure too", LINK_PENDING, {}, event(EVENT_REQUEST_FAILED), {}, LINK_PENDING,
       false},
  });
}

// TIMEOUT is the bridge's word for a request it withdrew itself: one the authorizer
// took before the deletion came to it may be charged.
TEST(TransactionStep, ARequestGoneBeforeTheTimeOutsDeletionGetsNoTimeout) {
  // The deletion is out. Between the look that saw the request and this deletion the authorizer
  // may still take the file, and that gap is what the test is about.
  const std::vector<Event> timing_out =
      then(ACCEPTED, {at(DUE, event(EVENT_PASS)), deadline(true, false, DUE)});
  // The text a deadline look gives when it finds the request taken, so both ways of learning it
  // sound alike. The duration is DUE + 10 less NOW, 90010 ms.
  const Actions warning = {
      "STATUS Authorizer took the request but has not answered",
      "LOG warning Authorizer took the request but has not answered by its deadline; waiting for "
      "its answer, after 90.010 s"};
  // The deletion came back and found no request file. This differs from
  // EVENT_TIMEOUT_FILES_DELETED, where the bridge removed the request itself and TIMEOUT is right.
  const Event gone = at(DUE + 10, event(EVENT_TIMEOUT_REQUEST_GONE));
  // In the first row the link stays pending, so an answer is still relayed as this transaction's
  // own. In the withdrawal's row the POS has had its TIMEOUT already and the link is idle; there
  // the journal says that a late answer will be sent on.
  run_cases({
      {"gone before the deletion: no TIMEOUT, the taken warning", LINK_READY, timing_out, gone,
       warning, LINK_PENDING, false},
      {"its answer then is relayed as the transaction's", LINK_READY, then(timing_out, {gone}),
       at(DUE + 20, event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")),
       {"REPLY \"YOK\"\n", "STATUS Response received, completing transaction"}, LINK_PENDING,
       false},
      {"later passes look again, but time nothing out", LINK_READY, then(timing_out, {gone}),
       deadline(false, false, DUE + 500), {}, LINK_PENDING, false},
      {"gone on a withdrawal's retry: nothing more to withdraw, the status line says why",
       LINK_READY, then(TIMED_OUT_NOT_WITHDRAWN, {at(DUE + DELETE_RETRY_MS, event(EVENT_PASS))}),
       at(DUE + DELETE_RETRY_MS, event(EVENT_TIMEOUT_REQUEST_GONE)),
       {"STATUS Authorizer took the request but has not answered",
        "LOG warning Timed-out request was taken by the authorizer before it could be withdrawn; "
        "its answer is sent to the POS if it comes"},
       LINK_IDLE, false},
      {"a result nobody asked for is nothing", LINK_PENDING, {}, gone, {}, LINK_PENDING, false},
  });
  // The tables compare the link's state and what is owed; this run looks at two fields they do not
  // show.
  Transaction t = started(LINK_READY);
  for (const Event& e : then(timing_out, {gone})) transaction_step(t, e);
  // No phase left over: with one, later passes would go on trying to delete a file that the
  // authorizer has.
  EXPECT_EQ(t.withdrawal, WITHDRAWAL_NONE);
  EXPECT_TRUE(t.open) << "the transaction still waits for its answer";
}

// `error` as the rows use it: 0 for a directory that answers, -1 for one that does not, and
// otherwise an errno value whose words appear in the status.
Event directory(int error) {
  Event e = event(EVENT_DIRECTORY_STATE);
  e.error = error;
  return e;
}

// A look that found no directory on a file system of this machine's.
Event directory_absent(int error) {
  // Sets a missing local directory apart from a share's. ENOENT with this flag is no fault and
  // even ends one; ENOENT without it is reported.
  Event e = directory(error);
  e.directory_absent = true;
  return e;
}

// What the directory's looks meet is said on the status line, through the same
// action as every other status, and in the journal: once when it starts, once
// when it ends.
TEST(TransactionStep, TheDirectorysFaultsAndTheirEndAreSaidOnceEach) {
  // What is said depends on the fault before. After -1, another -1 brings nothing, EIO brings its
  // own two lines, and 0 brings "answering again"; 0 with no fault before it brings nothing. The
  // link's state is the same before and after in each row, since news of the directory is not for
  // the POS.
  run_cases({
      {"not answering", LINK_IDLE, {}, directory(-1),
       {"STATUS Transaction directory: not answering",
        "LOG warning Transaction directory: not answering"},
       LINK_IDLE, false},
      {"an error, with its reason", LINK_PENDING, {}, directory(EACCES),
       {"STATUS Transaction directory: Permission denied",
        "LOG warning Transaction directory: Permission denied"},
       LINK_PENDING, false},
      {"the same again: nothing", LINK_IDLE, {directory(-1)}, directory(-1), {}, LINK_IDLE, false},
      {"another fault: said", LINK_IDLE, {directory(-1)}, directory(EIO),
       {"STATUS Transaction directory: Input/output error",
        "LOG warning Transaction directory: Input/output error"},
       LINK_IDLE, false},
      {"answering again", LINK_IDLE, {directory(-1)}, directory(0),
       {"STATUS Transaction directory answering again",
        "LOG notice Transaction directory answering again"},
       LINK_IDLE, false},
      {"working as ever: nothing", LINK_IDLE, {}, directory(0), {}, LINK_IDLE, false},
      {"a local directory not there is no fault", LINK_IDLE, {}, directory_absent(ENOENT), {},
       LINK_IDLE, false},
      {"nor is a local path that is no directory", LINK_IDLE, {}, directory_absent(ENOTDIR), {},
       LINK_IDLE, false},
      {"a local directory not there ends a fault", LINK_IDLE, {directory(-1)},
       directory_absent(ENOENT),
       {"STATUS Transaction directory answering again",
        "LOG notice Transaction directory answering again"},
       LINK_IDLE, false},
      {"a share's directory not there is a fault", LINK_IDLE, {}, directory(ENOENT),
       {"STATUS Transaction directory: No such file or directory",
        "LOG warning Transaction directory: No such file or directory"},
       LINK_IDLE, false},
  });
  Transaction t = started(LINK_IDLE);
  const Outcome out = transaction_step(t, directory(-1));
  // Status first and journal entry second. ASSERT, because the next line reads the second action.
  ASSERT_EQ(out.count, 2u);
  // The kind of the entry is not in its text, so the table above cannot check it.
  EXPECT_EQ(journal_entry_fields(out.actions[1].entry).event, JOURNAL_EVENT_DIRECTORY_FAULT);
}

// A request that waits may have gone with the old directory, and nothing tells whether the
// authorizer had it. The transaction therefore stays open and warns, and does not time out.
TEST(TransactionStep, ADirectoryReplacedWhileARequestWaitsIsSaidOnce) {
  // Half a second after acceptance, which is the "after 0.500 s" below.
  const Event replaced = at(NOW + 500, event(EVENT_DIRECTORY_REPLACED));
  const Actions said = {"STATUS Trans directory replaced while a request waited",
                        "LOG warning Transaction directory was replaced while a request waited, "
                        "after 0.500 s"};
  // The last row is the one with consequences: at the deadline the request is not there, and the
  // POS gets no TIMEOUT, just as when the authorizer has taken it.
  run_cases({
      {"while a request waits", LINK_READY, ACCEPTED, replaced, said, LINK_PENDING, false},
      {"once", LINK_READY, then(ACCEPTED, {replaced}), at(NOW + 900, event(EVENT_DIRECTORY_REPLACED)),
       {}, LINK_PENDING, false},
      {"no request waiting: nothing to say", LINK_IDLE, {}, replaced, {}, LINK_IDLE, false},
      {"the wait goes on: no TIMEOUT for the request gone with it", LINK_READY,
       then(ACCEPTED, {replaced}), deadline(false, false, DUE + 10),
       {"STATUS Authorizer took the request but has not answered",
        "LOG warning Authorizer took the request but has not answered by its deadline; waiting "
        "for its answer, after 90.010 s"},
       LINK_PENDING, false},
  });
}

// An answer that is still being written must not be thrown away at the deadline, nor may it hold
// the transaction for ever. The hold counts from the deadline and not from when the answer was
// first seen.
TEST(TransactionStep, AnAnswerWithoutItsLineEndHoldsTheTimeOutOffForFiveSecondsAtMost) {
  // Seen without its line end one second before the deadline. With the limit counted from DUE it
  // has six seconds in all before the time-out.
  const std::vector<Event> growing = then(ACCEPTED, {settling(DUE - 1000, DUE - 1000)});
  // The edge is exact: one millisecond before DUE + ANSWER_SETTLE_LIMIT_MS the answer is looked
  // for again, and at that time the deletion goes out. In the last row the answer was complete but
  // not delivered; it no longer counts as settling, so even twice the limit does not time it out.
  run_cases({
      {"at the deadline: looked at again", LINK_READY, growing, deadline(true, true, DUE),
       {"LOOK_FOR_ANSWER"}, LINK_PENDING, false},
      {"just before the limit: looked at again", LINK_READY, growing,
       deadline(true, true, DUE + ANSWER_SETTLE_LIMIT_MS - 1), {"LOOK_FOR_ANSWER"}, LINK_PENDING,
       false},
      {"at the limit: timed out as usual", LINK_READY, growing,
       deadline(true, true, DUE + ANSWER_SETTLE_LIMIT_MS),
       {"LOG warning Answer still without its line end 5 s after the deadline: timed out",
        "DELETE_TIMEOUT_FILES"},
       LINK_PENDING, false},
      {"an answer complete meanwhile is still relayed", LINK_READY,
       then(growing, {event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n"), event(EVENT_REPLY_NOT_DELIVERED)}),
       deadline(true, true, DUE + 2 * ANSWER_SETTLE_LIMIT_MS), {"LOOK_FOR_ANSWER"}, LINK_PENDING,
       false},
  });
  Transaction t = started(LINK_READY);
  for (const Event& e : growing) transaction_step(t, e);
  // Before the deadline the deadline is the next time to wake, whether an answer is settling or
  // not.
  EXPECT_EQ(transaction_next_pass(t, DUE - 10), DUE);
  // A transaction without a settling answer gives -1 here, as the last test of the file shows. If
  // this one did too, nothing would wake the loop when the limit is reached.
  EXPECT_EQ(transaction_next_pass(t, DUE), DUE + ANSWER_SETTLE_LIMIT_MS) << "the loop wakes for the limit";
}

// An answer already relayed whose file stays must not reach the POS again. The retries are for the
// file alone: no row that follows the refusal expects the answer's line as a reply.
TEST(TransactionStep, AnAnswerThatCannotBeDeletedIsRelayedOnceAndTheStatusLineSaysSo) {
  const int64_t answered_at = NOW + 2000;
  // Counted from the refusal, which these sequences stamp with the time of the answer.
  const int64_t retry = answered_at + DELETE_RETRY_MS;
  const char* const answer_path = "/srv/tx/ICVER001.ANS";
  // Delivery of the answer's line is what asks for its deletion, so here the deletion is out and
  // the link is idle already.
  const std::vector<Event> answered =
      then(ACCEPTED, {at(answered_at, event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")),
                      at(answered_at, event(EVENT_REPLY_DELIVERED))});
  // The deletion has been refused and a retry is due. RDY gets BUSY in this state, since the
  // directory still holds a file of the last exchange.
  const std::vector<Event> stuck =
      then(answered, {not_deleted(EVENT_ANSWER_NOT_DELETED, answered_at, answer_path)});
  // The second try is out, with its result still to come.
  const std::vector<Event> retried = then(stuck, {at(retry, event(EVENT_PASS))});
  // The warning goes to the journal at the first refusal alone, while the status line repeats
  // itself at each, so a file stuck for hours does not fill the journal. "Answer file deleted" is
  // said only after a refusal; a deletion that works the first time is silent.
  run_cases({
      {"its deletion refused: a warning, and the status line says so", LINK_READY, answered,
       not_deleted(EVENT_ANSWER_NOT_DELETED, answered_at, answer_path),
       {"LOG warning Answer file cannot be deleted: /srv/tx/ICVER001.ANS: Permission denied; the "
        "POS gets BUSY while it stays",
        "STATUS Answer file cannot be deleted - retrying"},
       LINK_IDLE, false},
      {"a deletion that works says nothing", LINK_READY, answered,
       at(answered_at, event(EVENT_ANSWER_DELETED)), {}, LINK_IDLE, false},
      {"RDY while it stays: BUSY, and the status line says why", LINK_READY, stuck, busy(BUSY_YES),
       {"REPLY BUSY", "STATUS Answer file cannot be deleted - retrying"}, LINK_IDLE, false},
      {"before the retry time: nothing", LINK_READY, stuck, at(retry - 1, event(EVENT_PASS)), {},
       LINK_IDLE, false},
      {"at the retry time it is deleted again", LINK_READY, stuck, at(retry, event(EVENT_PASS)),
       {"DELETE_ANSWER"}, LINK_IDLE, false},
      {"refused again: the status line, no second warning", LINK_READY, retried,
       not_deleted(EVENT_ANSWER_NOT_DELETED, retry, answer_path),
       {"STATUS Answer file cannot be deleted - retrying"}, LINK_IDLE, false},
      {"deleted at last", LINK_READY, retried, at(retry, event(EVENT_ANSWER_DELETED)),
       {"STATUS Answer file deleted", "LOG notice Answer file deleted"}, LINK_IDLE, false},
      {"no exchange file left: nothing more is deleted", LINK_READY,
       then(stuck, {busy(BUSY_NO), event(EVENT_REPLY_DELIVERED)}), at(retry, event(EVENT_PASS)), {},
       LINK_READY, false},
  });
}

// The deletions' phases as their jobs go out and their results come back: one try
// of a failed deletion at a time, the request's before the answer's.
TEST(TransactionStep, EachDeletionHasItsPhaseUntilItsOwnResultComesBack) {
  const int64_t answered_at = NOW + 2000;
  const int64_t retry = DUE + DELETE_RETRY_MS;
  // The answer comes before the deadline, so no withdrawal is involved and the answer's phase is
  // seen alone.
  const std::vector<Event> answered =
      then(ACCEPTED, {at(answered_at, event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")),
                      at(answered_at, event(EVENT_REPLY_DELIVERED))});
  // Timed out without the request withdrawn, then its answer relayed and refused
  // deletion: both are due, and the request's retry goes first.
  const std::vector<Event> both_due =
      then(TIMED_OUT_NOT_WITHDRAWN,
           {at(DUE + 1, event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n")),
            at(DUE + 1, event(EVENT_REPLY_DELIVERED)),
            not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, DUE + 1),
            not_deleted(EVENT_ANSWER_NOT_DELETED, DUE + 1, "/srv/tx/ICVER001.ANS")});
  // One row: the events, then the two phases they must leave. Both are compared in each row, so an
  // event meant for one deletion is caught if it moves the other.
  struct PhaseCase {
    const char* name;
    std::vector<Event> events;
    // The request file's deletion: none, the first one at the deadline, due again, or retrying.
    WithdrawalPhase withdrawal;
    // The answer file's deletion, with the same round of out, refused and tried again.
    AnswerDeletionPhase answer;
  };
  // With both due, refused at DUE + 1, the pass one retry time later sends the request's deletion
  // and leaves the answer's due. When the request is gone, the pass after that sends the answer's.
  // The order keeps the authorizer from finding a request whose answer has been cleared away.
  const PhaseCase cases[] = {
      {"nothing asked", ACCEPTED, WITHDRAWAL_NONE, ANSWER_DELETION_NONE},
      {"an answer relayed: being deleted", answered, WITHDRAWAL_NONE, ANSWER_BEING_DELETED},
      {"its deletion done", then(answered, {at(answered_at, event(EVENT_ANSWER_DELETED))}),
       WITHDRAWAL_NONE, ANSWER_DELETION_NONE},
      {"its deletion refused", then(answered, {not_deleted(EVENT_ANSWER_NOT_DELETED, answered_at)}),
       WITHDRAWAL_NONE, ANSWER_DELETION_DUE},
      {"at the deadline: withdrawing",
       then(ACCEPTED, {at(DUE, event(EVENT_PASS)), deadline(true, false, DUE)}),
       WITHDRAWING_AT_DEADLINE, ANSWER_DELETION_NONE},
      {"the request stayed", TIMED_OUT_NOT_WITHDRAWN, WITHDRAWAL_DUE, ANSWER_DELETION_NONE},
      {"its retry out", then(TIMED_OUT_NOT_WITHDRAWN, {at(retry, event(EVENT_PASS))}),
       WITHDRAWAL_RETRYING, ANSWER_DELETION_NONE},
      {"an answer's result is not the retry's",
       then(TIMED_OUT_NOT_WITHDRAWN,
            {at(retry, event(EVENT_PASS)), at(retry, event(EVENT_ANSWER_DELETED))}),
       WITHDRAWAL_RETRYING, ANSWER_DELETION_NONE},
      {"both due", both_due, WITHDRAWAL_DUE, ANSWER_DELETION_DUE},
      {"both due: the request's retry first",
       then(both_due, {at(DUE + 1 + DELETE_RETRY_MS, event(EVENT_PASS))}), WITHDRAWAL_RETRYING,
       ANSWER_DELETION_DUE},
      {"both due, the request gone: the answer's retry next",
       then(both_due, {at(DUE + 1 + DELETE_RETRY_MS, event(EVENT_PASS)),
                       at(DUE + 1 + DELETE_RETRY_MS, event(EVENT_TIMEOUT_FILES_DELETED)),
                       at(DUE + 1 + 2 * DELETE_RETRY_MS, event(EVENT_PASS))}),
       WITHDRAWAL_NONE, ANSWER_DELETION_RETRYING},
      {"no exchange file left: nothing more to delete",
       then(both_due, {busy(BUSY_NO)}), WITHDRAWAL_NONE, ANSWER_DELETION_NONE},
  };
  for (const PhaseCase& c : cases) {
    Transaction t = started(LINK_READY);
    for (const Event& e : c.events) transaction_step(t, e);
    // The phases are read after the last event; the actions on the way are left to the tables
    // above.
    EXPECT_EQ(t.withdrawal, c.withdrawal) << c.name;
    EXPECT_EQ(t.answer_deletion, c.answer) << c.name;
  }
}

// Neither file is there at the deadline, so the authorizer has the request and may yet charge for
// it. The transaction stays pending without a TIMEOUT, and the warning is given once for each
// transaction.
TEST(TransactionStep, ARequestTakenButNotAnsweredByItsDeadlineIsWaitedForWithAWarning) {
  const Event taken = deadline(false, false, DUE + 10);
  // 1100000, when the second request is in place. Its own deadline is then 1190000, and the look
  // at 1190010 is 90010 ms after acceptance, so the same warning text fits both transactions.
  const int64_t second = NOW + 100000;
  // The first transaction has to be ended by its answer and the RDY dialogue gone through again,
  // or the second request line would be refused. The second write result alone carries the later
  // time, which shows that the wait counts from it and not from the line.
  const std::vector<Event> next_transaction =
      then(ACCEPTED, {taken, event(EVENT_ANSWER_COMPLETE, "\"YOK\"\n"), event(EVENT_REPLY_DELIVERED),
                      busy(BUSY_NO), event(EVENT_REPLY_DELIVERED), event(EVENT_POS_LINE, REQUEST),
                      at(second, event(EVENT_REQUEST_WRITTEN)), event(EVENT_REPLY_DELIVERED)});
  const Actions warning = {
      "STATUS Authorizer took the request but has not answered",
      "LOG warning Authorizer took the request but has not answered by its deadline; waiting for "
      "its answer, after 90.010 s"};
  // The second row shows that the warning is not repeated, the last that a new transaction clears
  // the mark. In the row between, an answer has been seen without its line end, so to say that
  // there is none would be wrong.
  run_cases({
      {"past its deadline: the status line and the journal say so", LINK_READY, ACCEPTED, taken,
       warning, LINK_PENDING, false},
      {"once per transaction", LINK_READY, then(ACCEPTED, {taken}), deadline(false, false, DUE + 20),
       {}, LINK_PENDING, false},
      {"no transaction open: nothing to say", LINK_IDLE, {}, taken, {}, LINK_IDLE, false},
      {"an answer being written: nothing to say", LINK_READY,
       then(ACCEPTED, {settling(DUE, DUE - 100)}), taken, {}, LINK_PENDING, false},
      {"the next transaction is warned of again", LINK_READY, next_transaction,
       deadline(false, false, second + TIMEOUT_MS + 10), warning, LINK_PENDING, false},
  });
}

// Every journal line of a transaction's way, gathered.
std::vector<std::string> logged(Transaction& t, const std::vector<Event>& events) {
  // The transaction is the caller's and keeps the state these events leave. Actions of other kinds
  // are passed over, so a test of the journal does not break when a status or a reply changes.
  std::vector<std::string> lines;
  for (const Event& e : events) {
    const Outcome out = transaction_step(t, e);
    for (std::size_t i = 0; i < out.count; ++i) {
      if (out.actions[i].kind == ACTION_LOG) lines.push_back(spelled(out.actions[i]));
    }
  }
  return lines;
}

// The executor's copy of an answer line lasts one step; the POS, the result line and
// the journal get the answer when the line has taken it, a step later.
TEST(TransactionStep, AnAnswerRelayedIsTheTransactionsOwnCopyOfItsLine) {
  Transaction t = started(LINK_READY);
  for (const Event& e : ACCEPTED) transaction_step(t, e);
  // An array and not a pointer to a literal, because the test overwrites it.
  char line[] = "\"YAUTH42\"\n";
  const Outcome relayed = transaction_step(t, at(NOW + 10, event(EVENT_ANSWER_COMPLETE, line)));
  // Ten bytes become '7' and the NUL after them stays. Were the transaction or its action still
  // pointing into this array, the texts compared below would be ten sevens.
  std::memset(line, '7', sizeof line - 1);  // the event's bytes are gone
  // Spelled after the overwrite on purpose: this checks the reply's text, the delivery below
  // checks what was kept for the journal and the result line.
  EXPECT_EQ(spelled(relayed),
            Actions({"REPLY \"YAUTH42\"\n", "STATUS Response received, completing transaction"}));
  // Nothing of the answer comes with this event, so the code AUTH42 and the shown line can come
  // from the transaction's own copy alone.
  const Outcome delivered = transaction_step(t, at(NOW + 10, event(EVENT_REPLY_DELIVERED)));
  EXPECT_EQ(spelled(delivered),
            Actions({"LOG info Transaction approved: code AUTH42, after 0.010 s", "DELETE_ANSWER",
                     "FINISH_TRANSACTION", "SHOW_RESULT \"YAUTH42\"\n"}));
}

TEST(TransactionStep, TheJournalHearsOfEachTransactionAndItsEnd) {
  // With an error and a path the journal line names both. The same failure without them, in the
  // first table, reads "Request file not written" and stops there.
  Event failed = event(EVENT_REQUEST_FAILED);
  failed.error = ENOSPC;
  failed.path = "/srv/tx/ICVER001.REQ";
  // The durations run to the delivery of the last reply, not to the event before it: TIMEOUT taken
  // at DUE + 7 reads "after 90.007 s". In the row with odd fields the literal is split after \x9c,
  // because a hex escape takes all hex digits that follow and would swallow the 5. An account of
  // five characters shows its last four; one of four would be shown whole and is left out.
  const struct {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> lines;
  } cases[] = {
      {"approved",
       then(ACCEPTED, {at(NOW + 2150, event(EVENT_ANSWER_COMPLETE, "\"YAUTH42\"\n")),
                       at(NOW + 2150, event(EVENT_REPLY_DELIVERED))}),
       {"LOG info Transaction accepted: type SALE, amount 5.00, card ending 1111",
        "LOG info Transaction approved: code AUTH42, after 2.150 s"}},
      {"declined",
       then(ACCEPTED, {at(NOW + 900, event(EVENT_ANSWER_COMPLETE, "\"NCARD EXPIRED\"\n")),
                       at(NOW + 900, event(EVENT_REPLY_DELIVERED))}),
       {"LOG info Transaction accepted: type SALE, amount 5.00, card ending 1111",
        "LOG info Transaction declined: CARD EXPIRED, after 0.900 s"}},
      {"an answer with no text: approved, no code",
       then(ACCEPTED, {at(NOW + 10, event(EVENT_ANSWER_COMPLETE, "\"Y\"\n")),
                       at(NOW + 10, event(EVENT_REPLY_DELIVERED))}),
       {"LOG info Transaction accepted: type SALE, amount 5.00, card ending 1111",
        "LOG info Transaction approved, after 0.010 s"}},
      {"POS ERROR",
       then(ACCEPTED, {at(NOW + 50, event(EVENT_ANSWER_UNREADABLE)),
                       at(NOW + 50, event(EVENT_REPLY_DELIVERED))}),
       {"LOG info Transaction accepted: type SALE, amount 5.00, card ending 1111",
        "LOG warning Transaction ended with POS ERROR: the answer could not be read, after 0.050 s"}},
      {"timed out",
       then(ACCEPTED, {at(DUE, event(EVENT_PASS)), deadline(true, false, DUE),
                       at(DUE, event(EVENT_TIMEOUT_FILES_DELETED)),
                       at(DUE + 7, event(EVENT_REPLY_DELIVERED))}),
       {"LOG info Transaction accepted: type SALE, amount 5.00, card ending 1111",
        "LOG notice Transaction timed out: TIMEOUT sent, after 90.007 s"}},
      {"the request file not written: where and why",
       {event(EVENT_POS_LINE, REQUEST), failed},
       {"LOG err Request file not written: /srv/tx/ICVER001.REQ: No space left on device"}},
      {"odd fields: control bytes and letters of code page 437 become '?'",
       {event(EVENT_POS_LINE, "\"SA\nLE\",\"\",\"\",\"12345\",\"\",\"\x9c" "5\""),
        event(EVENT_REQUEST_WRITTEN)},
       {"LOG info Transaction accepted: type SA?LE, amount ?5, card ending 2345"}},
      {"an account of four characters or fewer is not shown at all",
       {event(EVENT_POS_LINE, "\"SALE\",\"\",\"\",\"1234\",\"\",\"1.00\""),
        event(EVENT_REQUEST_WRITTEN)},
       {"LOG info Transaction accepted: type SALE, amount 1.00, card not shown"}},
  };
  for (const auto& c : cases) {
    Transaction t = started(LINK_READY);
    EXPECT_EQ(logged(t, c.events), c.lines) << c.name;
  }
}

// Every journal entry of a transaction carries its kind and the request's fields.
TEST(TransactionStep, JournalEntriesCarryTheEventAndTheTransactionsFields) {
  // What the text of an entry cannot prove: its kind, and the code and duration as values of their
  // own.
  struct Expected {
    JournalEvent event;
    // The text after the Y of an approval. It is empty for the other ends, even for a decline that
    // has text, since that text is a reason and not a code.
    const char* code;
    // Milliseconds since the request was in place, and 0 for the entry that reports the acceptance
    // itself.
    int64_t duration_ms;
  };
  // In "timed out, then answered" one request yields three entries, and the last still has the
  // request's type, amount and card, although the transaction was finished with the TIMEOUT.
  const struct {
    const char* name;
    std::vector<Event> events;
    std::vector<Expected> entries;
  } cases[] = {
      {"approved",
       then(ACCEPTED, {at(NOW + 2150, event(EVENT_ANSWER_COMPLETE, "\"YAUTH42\"\n")),
                       at(NOW + 2150, event(EVENT_REPLY_DELIVERED))}),
       {{JOURNAL_EVENT_ACCEPTED, "", 0}, {JOURNAL_EVENT_APPROVED, "AUTH42", 2150}}},
      {"declined: no code",
       then(ACCEPTED, {at(NOW + 900, event(EVENT_ANSWER_COMPLETE, "\"NEXPIRED\"\n")),
                       at(NOW + 900, event(EVENT_REPLY_DELIVERED))}),
       {{JOURNAL_EVENT_ACCEPTED, "", 0}, {JOURNAL_EVENT_DECLINED, "", 900}}},
      {"POS ERROR",
       then(ACCEPTED, {at(NOW + 50, event(EVENT_ANSWER_UNREADABLE)),
                       at(NOW + 50, event(EVENT_REPLY_DELIVERED))}),
       {{JOURNAL_EVENT_ACCEPTED, "", 0}, {JOURNAL_EVENT_POS_ERROR, "", 50}}},
      {"timed out, then answered",
       then(ACCEPTED, {at(DUE, event(EVENT_PASS)), deadline(true, false, DUE),
                       at(DUE, event(EVENT_TIMEOUT_FILES_DELETED)), at(DUE, event(EVENT_REPLY_DELIVERED)),
                       at(DUE + 1000, event(EVENT_ANSWER_COMPLETE, "\"Y7\"\n")),
                       at(DUE + 1000, event(EVENT_REPLY_DELIVERED))}),
       {{JOURNAL_EVENT_ACCEPTED, "", 0},
        {JOURNAL_EVENT_TIMED_OUT, "", TIMEOUT_MS},
        {JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT, "7", TIMEOUT_MS + 1000}}},
      {"taken late", then(ACCEPTED, {deadline(false, false, DUE + 10)}),
       {{JOURNAL_EVENT_ACCEPTED, "", 0}, {JOURNAL_EVENT_TAKEN_LATE, "", TIMEOUT_MS + 10}}},
  };
  for (const auto& c : cases) {
    Transaction t = started(LINK_READY);
    std::vector<JournalFields> entries;
    for (const Event& e : c.events) {
      const Outcome out = transaction_step(t, e);
      for (std::size_t i = 0; i < out.count; ++i) {
        const Action& a = out.actions[i];
        if (a.kind == ACTION_LOG) entries.push_back(journal_entry_fields(a.entry));
      }
    }
    // ASSERT, because the loop below uses one index for both lists and a shorter one would be read
    // past its end.
    ASSERT_EQ(entries.size(), c.entries.size()) << c.name;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].event, c.entries[i].event) << c.name << " " << i;
      // Written out here and not in the rows, because all of them send the same REQUEST.
      EXPECT_EQ(entries[i].type, "SALE") << c.name << " " << i;
      EXPECT_EQ(entries[i].amount, "5.00") << c.name << " " << i;
      EXPECT_EQ(entries[i].card_last4, "1111") << c.name << " " << i;
      EXPECT_EQ(entries[i].code, c.entries[i].code) << c.name << " " << i;
      EXPECT_EQ(entries[i].duration_ms, c.entries[i].duration_ms) << c.name << " " << i;
    }
  }
}

// Walks a request through acceptance, time-out, a refused deletion and the withdrawal, and
// searches the journal lines of all of these for any five digits of the card in a row.
TEST(TransactionStep, NoJournalLineHoldsMoreOfTheCardNumberThanItsLastFour) {
  const std::string card = "5500000000000004";
  // The number stands in the seventh field too, outside the account's place, so masking the
  // account alone would not be enough if the journal took up that field.
  const std::string request = "\"SALE\",\"C\",\"\",\"" + card + "\",\"1229\",\"5.00\",\"" + card + "\"";
  Transaction t = started(LINK_READY);
  std::vector<std::string> lines = logged(
      t, {event(EVENT_POS_LINE, request.c_str()), event(EVENT_REQUEST_WRITTEN),
          event(EVENT_REPLY_DELIVERED), at(DUE, event(EVENT_PASS)), deadline(true, false, DUE),
          not_deleted(EVENT_TIMEOUT_FILES_NOT_DELETED, DUE), event(EVENT_REPLY_DELIVERED),
          at(DUE + DELETE_RETRY_MS, event(EVENT_PASS)),
          at(DUE + DELETE_RETRY_MS, event(EVENT_TIMEOUT_FILES_DELETED))});
  // Without this the test would pass on an empty list, having searched nothing.
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    // Sixteen digits give twelve runs of five, from `i` 0 to 11. The last four, "0004", may
    // appear, and five is the shortest run that shows more than those.
    for (std::size_t i = 0; i + 5 <= card.size(); ++i) {
      EXPECT_EQ(line.find(card.substr(i, 5)), std::string::npos) << line;
    }
  }
}

// transaction_next_pass gives the time at which the loop has to wake by itself, or -1 when no time
// is set and the next event may be waited for.
TEST(TransactionStep, TheNextPassIsDueForTheDeadlineAndForADeletionToTryAgain) {
  Transaction t = started(LINK_READY);
  for (const Event& e : ACCEPTED) transaction_step(t, e);
  // Counted from the write's result at NOW, so 1090000, and no longer the 1045000 of the start.
  EXPECT_EQ(transaction_next_pass(t, NOW), DUE);
  // A deadline given back after it has passed would have the loop wake at once, again and again.
  EXPECT_EQ(transaction_next_pass(t, DUE), -1) << "a deadline passed wakes nobody";
  Transaction w = started(LINK_READY);
  for (const Event& e : TIMED_OUT_NOT_WITHDRAWN) transaction_step(w, e);
  // The refusal came at DUE, so the retry is the next thing due although the transaction's own
  // deadline is over.
  EXPECT_EQ(transaction_next_pass(w, DUE), DUE + DELETE_RETRY_MS);
  transaction_step(w, at(DUE + DELETE_RETRY_MS, event(EVENT_PASS)));
  // The retry just sent has no result yet, but the next time has already moved on by one
  // DELETE_RETRY_MS, so the loop does not spin on a time gone by while it waits.
  EXPECT_EQ(transaction_next_pass(w, DUE + DELETE_RETRY_MS), DUE + 2 * DELETE_RETRY_MS);
}

}  // namespace
}  // namespace velmorad::bridge
