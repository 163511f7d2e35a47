// The answer relay and the request time-out through the executor, on a real
// pseudo-terminal and a real directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/status_screen.h"
#include "base/clock.h"
#include "bridge/executor.h"
#include "bridge/journal.h"
#include "exchange/looks.h"
#include "support/test_bridge.h"
#include "support/worker_stall.h"

namespace velmorad::bridge {
namespace {

using exchange::ANSWER_LOOK_IDLE_MS;
using exchange::ANSWER_OPEN_SETTLE_MS;
using exchange::ANSWER_SETTLE_MS;

std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

using testing::TestBridge;
using Names = std::vector<std::string>;

constexpr int SEND_LIMIT_MS = 5000;  // generous: only a broken relay takes this long

void set_record(base::TransactionRecord& record, const char* type, const char* amount) {
  std::memset(&record, 0, sizeof record);
  std::strcpy(record.slots[base::SLOT_TYPE], type);
  std::strcpy(record.slots[base::SLOT_AMOUNT], amount);
}

// Polls as the loop would until the bridge has sent something to the POS.
std::string poll_until_sent(TestBridge& t) {
  int64_t limit = base::ms_clock() + SEND_LIMIT_MS;
  std::string sent;
  while (sent.empty() && base::ms_clock() < limit) {
    bridge::poll_answer_file(t.b(), base::ms_clock());
    sent = t.pty.drain(20, 1000);
  }
  return sent + t.pty.drain(50);
}


TEST(AnswerRelay, SendsTheFirstLineAndShowsTheResult) {
  struct Case {
    std::string file;
    std::string pos;
    std::string result;  // the columns the result line covers: 32 or 36
    bridge::LinkState state;
  };
  const std::string long_line = "\"Y" + std::string(300, 'a') + "\"\n";
  const Case cases[] = {
      {"\"NABC\"\n", "\"NABC\"\n\r\n", "    Result: " + padded("ABC", 20),
       bridge::LINK_PENDING},
      {"\"YABC\"\r\n", "\"YABC\"\n\r\n", "    Result: APPROVED " + padded("ABC", 15),
       bridge::LINK_IDLE},
      {"\"YOK\"\r\n\"NSECOND\"\r\n", "\"YOK\"\n\r\n", "    Result: APPROVED " + padded("OK", 15),
       bridge::LINK_READY},
      {long_line, long_line.substr(0, 254) + "\r\n",
       "    Result: APPROVED " + std::string(15, 'a'), bridge::LINK_PENDING},
      {"\"NABC\"", "\"NABC\"\r\n", "    Result: " + padded("AB", 20),
       bridge::LINK_PENDING},
      {"\"YAB\x1A\"rest\"\n", "\"YAB\r\n", "    Result: APPROVED " + padded("", 15),
       bridge::LINK_PENDING},
      {"N\n", "N\n\r\n", "    Result: APPROVED " + padded("", 15), bridge::LINK_PENDING},
  };
  for (const Case& c : cases) {
    TestBridge t;
    Bridge& b = t.b();
    b.transaction.link_state = c.state;
    set_record(b.current_record, "SALE", "12.34");
    testing::write_file(t.dir.file("ICVER001.ANS"), c.file);
    EXPECT_EQ(poll_until_sent(t), c.pos) << c.file;
    EXPECT_EQ(t.window_text(testing::RESULT_ROW, testing::RESULT_COLUMN, static_cast<int>(c.result.size())),
              c.result) << c.file;
    EXPECT_EQ(t.status_line(), "Response received, completing transaction");
    EXPECT_EQ(b.transaction.link_state, bridge::LINK_IDLE);
    EXPECT_TRUE(t.files().empty());
    EXPECT_EQ(testing::slot(b.last_record, base::SLOT_TYPE), "SALE");
    EXPECT_EQ(testing::slot(b.last_record, base::SLOT_AMOUNT), "12.34");
    EXPECT_EQ(testing::slot(b.current_record, base::SLOT_TYPE), "");
  }
}

TEST(AnswerRelay, LowercaseAnswerNameIsTheAnswer) {
  TestBridge t;
  testing::write_file(t.dir.file("icver001.ans"), "\"YOK\"\n");
  EXPECT_EQ(poll_until_sent(t), "\"YOK\"\n\r\n");
  EXPECT_TRUE(t.files().empty());
}

TEST(AnswerRelay, NothingHappensWithoutAnAnswer) {
  TestBridge t;
  testing::write_file(t.dir.file("ICVER001.REQ"), "\"A\"");
  testing::write_file(t.dir.file(".ICVER001.ANS"), "\"YHIDDEN\"\n");
  t.b().transaction.link_state = bridge::LINK_PENDING;
  bridge::poll_answer_file(t.b(), base::ms_clock());
  EXPECT_EQ(t.pos_received(), "");
  EXPECT_EQ(t.b().transaction.link_state, bridge::LINK_PENDING);
  EXPECT_EQ(t.files(), (Names{".ICVER001.ANS", "ICVER001.REQ"}));
}

// An answer that holds no line, or is no regular file, ends the transaction with
// the quoted POS ERROR text; the status and result lines stay as they were.
TEST(AnswerRelay, UnreadableAnswerGivesPosError) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"Ctrl-Z first", "\x1A\"YLATER\"\n"},
      {"only CRs", "\r\r"},
  };
  for (const Case& c : cases) {
    TestBridge t;
    Bridge& b = t.b();
    std::strcpy(b.port.line, "\"YEARLIER POS LINE\"");  // an earlier POS line is never relayed
    b.transaction.link_state = bridge::LINK_PENDING;
    set_record(b.current_record, "SALE", "1.00");
    console::show_status(b.screen, "EARLIER STATUS", console::ROLE_STATUS);
    console::print_at(b.screen, testing::RESULT_ROW, testing::RESULT_COLUMN, console::ROLE_TEXT,
                      "%s", "    Result: EARLIER");
    testing::write_file(t.dir.file("ICVER001.ANS"), c.content);

    EXPECT_EQ(poll_until_sent(t), "\"POS ERROR\"\r\n") << c.name;
    EXPECT_TRUE(t.files().empty()) << c.name;
    EXPECT_EQ(t.status_line(), "EARLIER STATUS") << c.name;
    EXPECT_EQ(t.window_text(testing::RESULT_ROW, testing::RESULT_COLUMN, 19), "    Result: EARLIER");
    EXPECT_EQ(b.transaction.link_state, bridge::LINK_IDLE) << c.name;
    EXPECT_EQ(testing::slot(b.last_record, base::SLOT_TYPE), "SALE") << c.name;
    EXPECT_EQ(testing::slot(b.current_record, base::SLOT_TYPE), "") << c.name;
  }
}

// Only a regular file is an answer. Whatever else stands under its name is never
// read or removed: a link to a secret file must not put that file's first line on
// the serial line, and the transaction waits for its answer or its time-out.
TEST(AnswerRelay, AnythingButARegularFileIsNoAnswer) {
  enum Kind { DIRECTORY, LINK_TO_SECRET, FIFO };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {{"directory", DIRECTORY}, {"link to a secret", LINK_TO_SECRET}, {"FIFO", FIFO}};
  for (const auto& c : cases) {
    TestBridge t;
    testing::TempDir outside;
    testing::write_file(outside.file("secret"), "\"YSECRET\"\n");
    const std::string answer = t.dir.file("ICVER001.ANS");
    int made = 0;
    if (c.kind == DIRECTORY) made = mkdir(answer.c_str(), 0755);
    if (c.kind == LINK_TO_SECRET) made = symlink(outside.file("secret").c_str(), answer.c_str());
    if (c.kind == FIFO) made = mkfifo(answer.c_str(), 0644);
    ASSERT_EQ(made, 0) << c.name;
    t.b().transaction.link_state = bridge::LINK_PENDING;

    // Looks over twice the stable time, the time passed in.
    const int64_t start = base::ms_clock();
    for (int pass = 0; pass <= 4; ++pass) {
      bridge::poll_answer_file(t.b(), start + pass * ANSWER_SETTLE_MS / 2);
    }
    EXPECT_EQ(t.pos_received(), "") << c.name;
    EXPECT_EQ(t.files(), Names{"ICVER001.ANS"}) << c.name;
    EXPECT_EQ(t.b().transaction.link_state, bridge::LINK_PENDING) << c.name;
    EXPECT_EQ(testing::read_file(outside.file("secret")), "\"YSECRET\"\n") << c.name;
  }
}

// What is turned away under the answer's own name keeps no answer by another
// spelling from the POS, and stays where it is.
TEST(AnswerRelay, AnAnswerBesideAFifoByTheOwnNameIsRelayed) {
  TestBridge t;
  ASSERT_EQ(mkfifo(t.dir.file("ICVER001.ANS").c_str(), 0644), 0);
  t.b().transaction.link_state = bridge::LINK_PENDING;
  bridge::poll_answer_file(t.b(), base::ms_clock());
  EXPECT_EQ(t.pos_received(), "");

  testing::write_file(t.dir.file("icver001.ans"), "\"YOTHER\"\n");
  testing::answer_passes(t.b(), base::ms_clock());
  EXPECT_EQ(t.pos_received(), "\"YOTHER\"\n\r\n");
  EXPECT_EQ(t.files(), Names{"ICVER001.ANS"});
}

// A writer still at the answer: what it has written so far is not the answer yet.
TEST(AnswerRelay, TornAnswerIsRelayedWholeOnceItsLineEnds) {
  for (bool events : {true, false}) {
    TestBridge t(nullptr, events);
    std::string answer = t.dir.file("ICVER001.ANS");
    FILE* f = std::fopen(answer.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("\"NDECLI", f);
    std::fflush(f);
    testing::answer_passes(t.b(), base::ms_clock());
    EXPECT_EQ(t.pos_received(), "") << events;
    EXPECT_EQ(t.files(), Names{"ICVER001.ANS"}) << events;

    std::fputs("NED\"\r\n", f);
    std::fclose(f);
    testing::answer_passes(t.b(), base::ms_clock() + ANSWER_LOOK_IDLE_MS);
    EXPECT_EQ(t.pos_received(), "\"NDECLINED\"\n\r\n") << events;
    EXPECT_TRUE(t.files().empty()) << events;
  }
}

// An answer without its line end whose writer is known to be done with it - closed
// after writing, or renamed into place, and open nowhere - goes out at once.
TEST(AnswerRelay, AnAnswerItsWriterIsDoneWithGoesOutAtOnce) {
  for (bool renamed : {false, true}) {
    TestBridge t;
    if (!exchange::view_trusted(t.b().exchange.view)) GTEST_SKIP() << "no directory events";
    const std::string written = renamed ? t.dir.file(".answer.tmp") : t.dir.file("ICVER001.ANS");
    testing::write_file(written, "\"YDONE\"");
    if (renamed) {
      ASSERT_EQ(rename(written.c_str(), t.dir.file("ICVER001.ANS").c_str()), 0);
    }
    bridge::poll_answer_file(t.b(), base::ms_clock());
    EXPECT_EQ(t.pos_received(), "\"YDONE\"\r\n") << renamed;
    EXPECT_TRUE(t.files().empty()) << renamed;
  }
}

// An authorizer may create its answer file well before it writes the line. While
// the file is open for writing, its unchanged (empty) size is no sign that it is
// finished, so the POS does not get "POS ERROR" for an answer still to come.
TEST(AnswerRelay, AnswerCreatedEmptyAndWrittenLaterIsRelayed) {
  TestBridge t;
  if (!exchange::view_trusted(t.b().exchange.view)) GTEST_SKIP() << "no directory events";
  const std::string answer = t.dir.file("ICVER001.ANS");
  FILE* f = std::fopen(answer.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Looks over twice the stable time of a closed file, the time passed in.
  const int64_t start = base::ms_clock();
  for (int i = 0; i <= 4; ++i) bridge::poll_answer_file(t.b(), start + i * ANSWER_SETTLE_MS / 2);
  EXPECT_EQ(t.pos_received(), "") << "an empty answer still open is waited for";

  std::fputs("\"YLATE\"\n", f);
  std::fclose(f);
  EXPECT_EQ(poll_until_sent(t), "\"YLATE\"\n\r\n");
  EXPECT_TRUE(t.files().empty());
}

// Where only looks can see the answer (no events), a size that still moves is
// waited for, and one that holds for the settle time is taken as it stands.
TEST(AnswerRelay, GrowingAnswerWithoutLineEndIsWaitedFor) {
  TestBridge t(nullptr, false);
  std::string answer = t.dir.file("ICVER001.ANS");
  testing::write_file(answer, "\"Y");
  int64_t now = base::ms_clock();
  for (char c : std::string("GROWS")) {
    now += ANSWER_LOOK_IDLE_MS;
    testing::answer_passes(t.b(), now);
    FILE* f = std::fopen(answer.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputc(c, f);
    std::fclose(f);
  }
  now += ANSWER_LOOK_IDLE_MS;
  testing::answer_passes(t.b(), now);  // sees the last size for the first time
  EXPECT_EQ(t.pos_received(), "");
  // Cut in its text, it is a writer at work: the short settle time is not enough.
  testing::answer_passes(t.b(), now + ANSWER_LOOK_IDLE_MS);
  EXPECT_EQ(t.pos_received(), "");
  // Once the size holds for the long one, the last line goes out without its LF.
  testing::answer_passes(t.b(), now + ANSWER_OPEN_SETTLE_MS);
  EXPECT_EQ(t.pos_received(), "\"YGROWS\r\n");
  EXPECT_TRUE(t.files().empty());
}

// Time is passed in: the settle time is stepped over, not slept through.
TEST(AnswerRelay, LineWithoutLfIsRelayedOnlyOnceStable) {
  TestBridge t(nullptr, false);
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YABC\"");
  const int64_t seen = base::ms_clock() + ANSWER_LOOK_IDLE_MS;
  const struct {
    int64_t at;
    const char* sent;
  } looks[] = {{0, ""}, {ANSWER_SETTLE_MS - 1, ""}, {ANSWER_SETTLE_MS, "\"YABC\"\r\n"}};
  for (const auto& look : looks) {
    // Each look one idle step after the last, so that it is due.
    t.b().exchange.answer_looked_ms = -1;
    testing::answer_passes(t.b(), seen + look.at);
    EXPECT_EQ(t.pos_received(), look.sent) << look.at << " ms after the first sighting";
  }
  EXPECT_TRUE(t.files().empty());
}

TEST(AnswerRelay, WaitsWhileThePortIsLost) {
  TestBridge t;
  Bridge& b = t.b();
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YOK\"\n");
  testing::write_file(t.dir.file("ICVER001.REQ"), "\"A\"");
  b.transaction.request_deadline = base::ms_clock() - 1;
  b.port.lost = true;
  bridge::poll_answer_file(b, base::ms_clock());
  bridge::check_request_deadline(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), "");
  EXPECT_EQ(t.files(), (Names{"ICVER001.ANS", "ICVER001.REQ"}));

  b.port.lost = false;
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), "\"YOK\"\n\r\n");
  EXPECT_EQ(t.files(), Names{"ICVER001.REQ"});
}

// The loop sleeps until the exchange's next due time: with events nothing is due
// but an answer waiting to settle; where the bridge looks for itself the next
// look is due within the idle step.
TEST(AnswerRelay, EachLookSchedulesTheNext) {
  struct Case {
    const char* name;
    const char* answer;  // nullptr: no answer file
    bool port_lost;
    bool events;
    int64_t within_ms;  // the next wake comes at most this long after the look (-1: none)
  };
  const Case cases[] = {
      {"nothing there", nullptr, false, true, -1},
      {"port lost", "\"YABC\"\n", true, true, -1},
      {"nothing there, own looks", nullptr, false, false, ANSWER_LOOK_IDLE_MS},
      {"port lost, own looks", "\"YABC\"\n", true, false, -1},
  };
  for (const Case& c : cases) {
    TestBridge t(nullptr, c.events);
    if (c.events && !exchange::view_trusted(t.b().exchange.view)) continue;
    t.b().port.lost = c.port_lost;
    if (c.answer) testing::write_file(t.dir.file("ICVER001.ANS"), c.answer);
    const int64_t before = base::ms_clock();
    testing::answer_passes(t.b(), before);
    const int64_t due = bridge::exchange_look_due(t.b(), before);
    if (c.within_ms < 0) {
      EXPECT_EQ(due, -1) << c.name;
    } else {
      EXPECT_GT(due, before) << c.name;
      EXPECT_LE(due, before + c.within_ms) << c.name;
    }
  }
  // An answer held open by its writer is due once it would settle.
  TestBridge t;
  if (!exchange::view_trusted(t.b().exchange.view)) return;
  FILE* f = std::fopen(t.dir.file("ICVER001.ANS").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("\"YABC", f);
  std::fflush(f);
  const int64_t before = base::ms_clock();
  bridge::poll_answer_file(t.b(), before);
  EXPECT_GT(bridge::exchange_settle_due(t.b()), before);
  EXPECT_LE(bridge::exchange_settle_due(t.b()), before + exchange::ANSWER_OPEN_SETTLE_MS);
  std::fclose(f);
}

struct TimeoutCase {
  const char* name;
  std::vector<std::string> entries;
  int64_t deadline_offset;  // request deadline relative to now
  std::string pos;
  std::vector<std::string> left;
  const char* status;
};

TEST(RequestDeadline, TimesOutAPendingRequest) {
  const TimeoutCase cases[] = {
      {"passed", {"ICVER001.REQ", "ICVER001.HLD"}, -1, "TIMEOUT\r\n", {}, "Device timed out"},
      {"due now", {"ICVER001.REQ"}, 0, "TIMEOUT\r\n", {}, "Device timed out"},
      {"lowercase files", {"icver001.req", "icver001.hld"}, -1, "TIMEOUT\r\n", {}, "Device timed out"},
      {"no hold file", {"ICVER001.REQ", "OTHER"}, -1, "TIMEOUT\r\n", {"OTHER"}, "Device timed out"},
      {"not yet due", {"ICVER001.REQ", "ICVER001.HLD"}, 60000, "", {"ICVER001.HLD", "ICVER001.REQ"},
       "BEFORE"},
      {"no request", {"ICVER001.HLD"}, -1, "", {"ICVER001.HLD"}, "BEFORE"},
      {"request is a link", {"ICVER001.REQ@"}, -1, "", {"ICVER001.REQ"}, "BEFORE"},
  };
  for (const TimeoutCase& c : cases) {
    TestBridge t;
    testing::TempDir outside;
    Bridge& b = t.b();
    b.transaction.link_state = bridge::LINK_PENDING;
    set_record(b.current_record, "SALE", "9.99");
    console::show_status(b.screen, "BEFORE", console::ROLE_STATUS);
    testing::populate(t.dir, outside, c.entries);
    b.transaction.request_deadline = base::ms_clock() + c.deadline_offset;
    bridge::check_request_deadline(b, base::ms_clock());
    bool timed_out = !c.pos.empty();
    EXPECT_EQ(t.pos_received(), c.pos) << c.name;
    EXPECT_EQ(t.files(), c.left) << c.name;
    EXPECT_EQ(t.status_line(), c.status) << c.name;
    EXPECT_EQ(b.transaction.link_state, timed_out ? bridge::LINK_IDLE : bridge::LINK_PENDING) << c.name;
    EXPECT_EQ(testing::slot(b.last_record, base::SLOT_TYPE), timed_out ? "SALE" : "") << c.name;
    EXPECT_EQ(testing::slot(b.current_record, base::SLOT_TYPE), timed_out ? "" : "SALE") << c.name;
  }
}

TEST(RequestDeadline, AnAnswerAtTheDeadlineIsRelayedInstead) {
  TestBridge t;
  Bridge& b = t.b();
  testing::write_file(t.dir.file("ICVER001.REQ"), "\"A\"");
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YLATE\"\n");
  b.transaction.request_deadline = base::ms_clock() - 1;
  bridge::check_request_deadline(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), "\"YLATE\"\n\r\n");
  EXPECT_EQ(t.files(), Names{"ICVER001.REQ"});
  // The request left behind times out on the next pass, leaving the last column empty.
  set_record(b.last_record, "STALE", "");
  bridge::check_request_deadline(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), "TIMEOUT\r\n");
  EXPECT_TRUE(t.files().empty());
  EXPECT_EQ(t.status_line(), "Device timed out");
  EXPECT_EQ(testing::slot(b.last_record, base::SLOT_TYPE), "");
}

// On a share the worker has one delete job. The answer's deletion still out when
// the deadline look that was on its way finds a request left behind: the time-out's
// deletion waits for that job, and each result is taken for its own deletion.
TEST(RequestDeadline, TimeOutWhileTheAnswersDeletionHangsKeepsBothApart) {
  TestBridge t(nullptr, false);
  Bridge& b = t.b();
  testing::WorkerStall stall(exchange::JOB_DELETE);
  exchange::worker_stop(b.exchange.worker);
  ASSERT_EQ(exchange::worker_start(b.exchange.worker, b.paths, exchange::request_file_mode(), stall.hook()),
            0);
  testing::write_file(t.dir.file("ICVER001.REQ"), "\"A\"");
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YLATE\"\n");
  const int64_t now = base::ms_clock();
  Event answer;
  answer.kind = EVENT_ANSWER_COMPLETE;
  answer.now_ms = now;
  answer.line = "\"YLATE\"\n";
  queue_event(b, answer);
  EXPECT_EQ(t.pos_received(), "\"YLATE\"\n\r\n");
  ASSERT_TRUE(exchange::worker_busy(b.exchange.worker, exchange::JOB_DELETE));
  Event deadline;
  deadline.kind = EVENT_DEADLINE;
  deadline.now_ms = now;
  deadline.request_present = true;
  b.transaction.request_deadline = now - 1;
  queue_event(b, deadline);
  EXPECT_EQ(t.pos_received(), "");  // no word of the time-out before its deletion is done
  stall.release();
  for (int pass = 0; pass < 4; ++pass) testing::answer_passes(b, now);
  EXPECT_EQ(t.pos_received(), "TIMEOUT\r\n");
  EXPECT_TRUE(t.files().empty());
  EXPECT_EQ(t.status_line(), "Device timed out");
  EXPECT_EQ(b.exchange.deleting, exchange::DELETING_NONE);
}

// An answer for a request that TIMEOUT could not withdraw: the request's deletion
// goes first, but the POS has the answer before the journal hears of that
// deletion or of the answer. The journal writes to the POS's own line here, so
// the line shows the order in which the two were written.
TEST(RequestDeadline, TheAnswerReachesThePosBeforeTheJournalIsWritten) {
  TestBridge t;
  Bridge& b = t.b();
  testing::write_file(t.dir.file("ICVER001.REQ"), "\"A\"");
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YLATE\"\n");
  const int64_t now = base::ms_clock();
  b.transaction.withdrawal = WITHDRAWAL_DUE;
  b.transaction.retry_due_ms = now + 60000;
  b.transaction.timed_out = true;
  const int saved = dup(STDERR_FILENO);
  dup2(t.pty.slave, STDERR_FILENO);
  journal_open(JOURNAL_STDERR);
  bridge::poll_answer_file(b, now);
  journal_close();
  dup2(saved, STDERR_FILENO);
  close(saved);
  const std::string line = t.pos_received();
  EXPECT_EQ(line.rfind("\"YLATE\"\n\r\n", 0), 0u) << line;
  EXPECT_NE(line.find("Timed-out request withdrawn"), std::string::npos) << line;
  EXPECT_NE(line.find("Answer came after TIMEOUT"), std::string::npos) << line;
  EXPECT_TRUE(t.files().empty());
}

// Files that cannot be deleted. As root a read-only directory does not stop a
// delete, so the passes run in a child that gives up root first; the port was
// opened before, and its descriptor goes with the child.
constexpr int CHILD_SKIP = 77;
constexpr uid_t NOBODY = 65534;

int drop_root_and_run(TestBridge& t, void (*passes)(Bridge&)) {
  chmod(t.dir.path.c_str(), 0555);
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(CHILD_SKIP);
    if (access(t.dir.path.c_str(), R_OK | X_OK) != 0) _exit(CHILD_SKIP);
    if (access(t.dir.path.c_str(), W_OK) == 0) _exit(CHILD_SKIP);
    passes(t.b());
    _exit(0);
  }
  int status = 0;
  bool waited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
  chmod(t.dir.path.c_str(), 0755);
  return waited ? WEXITSTATUS(status) : -1;
}

void three_answer_passes(Bridge& b) {
  for (int i = 0; i < 3; ++i) bridge::poll_answer_file(b, base::ms_clock());
}

void three_deadline_passes(Bridge& b) {
  for (int i = 0; i < 3; ++i) bridge::check_request_deadline(b, base::ms_clock());
}

TEST(UndeletableFiles, AnswerIsRelayedOnce) {
  TestBridge t;
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YONCE\"\n");
  int result = drop_root_and_run(t, three_answer_passes);
  if (result == CHILD_SKIP) GTEST_SKIP() << "cannot make a directory that refuses deletes";
  ASSERT_EQ(result, 0);
  EXPECT_EQ(t.pos_received(), "\"YONCE\"\n\r\n");
  EXPECT_EQ(t.files(), Names{"ICVER001.ANS"});
}

TEST(UndeletableFiles, RequestTimesOutOnce) {
  TestBridge t;
  testing::write_file(t.dir.file("ICVER001.REQ"), "\"A\"");
  t.b().transaction.request_deadline = base::ms_clock() - 1;
  int result = drop_root_and_run(t, three_deadline_passes);
  if (result == CHILD_SKIP) GTEST_SKIP() << "cannot make a directory that refuses deletes";
  ASSERT_EQ(result, 0);
  EXPECT_EQ(t.pos_received(), "TIMEOUT\r\n");
  EXPECT_EQ(t.files(), Names{"ICVER001.REQ"});
}

}  // namespace
}  // namespace velmorad::bridge
