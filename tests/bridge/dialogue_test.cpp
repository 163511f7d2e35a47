// The dialogue with the POS through the executor: a real pseudo-terminal for the
// line, a real directory for the exchange files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/status_screen.h"
#include "base/clock.h"
#include "bridge/executor.h"
#include "support/test_bridge.h"

namespace velmorad::bridge {
namespace {

using testing::TestBridge;
using Names = std::vector<std::string>;

// Put on the status line before each case. If it is still there afterwards, the line from the POS
// changed nothing on the screen.
constexpr const char* EARLIER_STATUS = "EARLIER STATUS";

// One step of the dialogue: the first three fields set the scene, the last three are what the
// screen, the POS and the bridge must show after it.
struct TransitionCase {
  LinkState state;
  std::string line;
  std::vector<std::string> entries;  // the transaction directory before the line
  const char* status;                // EARLIER_STATUS when none is shown
  std::string reply;
  LinkState next;
};

// When idle, only the exact "RDY" is accepted. Other lines of three or more characters get ERR,
// and shorter ones such as "AB" pass in silence. A file named ICVER001 with any of the extensions
// tried, in either case, makes the answer BUSY. When ready, even "RDY" or an empty line counts as
// the request. When pending, each line tried gets ERR and the state falls back to idle.
TEST(Dialogue, Transitions) {
  // 30 characters between the quotes are too many for a field, and the whole request is refused.
  // The acceptance test below sends 29 and gets through.
  const std::string field30 = "\"" + std::string(30, 'x') + "\"";
  const TransitionCase cases[] = {
      {LINK_IDLE, "RDY", {}, "Received ready request", "ICOK\r\n", LINK_READY},
      {LINK_IDLE, "RDY", {"ICVER001.HLD"}, "Received ready request - BUSY", "BUSY\r\n", LINK_IDLE},
      {LINK_IDLE, "RDY", {"icver001.ans"}, "Received ready request - BUSY", "BUSY\r\n", LINK_IDLE},
      {LINK_IDLE, "RDY", {"ICVER001.ZZZ"}, "Received ready request - BUSY", "BUSY\r\n", LINK_IDLE},
      {LINK_IDLE, "RDY", {".ICVER001.HLD"}, "Received ready request", "ICOK\r\n", LINK_READY},
      {LINK_IDLE, "RDY", {"ICVER001.X/"}, "Received ready request", "ICOK\r\n", LINK_READY},
      {LINK_IDLE, "RDY", {"ICVER001.REQ@"}, "Received ready request", "ICOK\r\n", LINK_READY},
      {LINK_IDLE, "rdy", {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_IDLE, "Rdy", {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_IDLE, "RDY ", {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_IDLE, "RDY\n", {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_IDLE, "\"A\",\"B\"", {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_IDLE, "ABC", {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_IDLE, "AB", {}, EARLIER_STATUS, "", LINK_IDLE},
      {LINK_IDLE, "R", {}, EARLIER_STATUS, "", LINK_IDLE},
      {LINK_IDLE, "", {}, EARLIER_STATUS, "", LINK_IDLE},
      {LINK_READY, "\"SALE\",\"C1\"", {}, "Received transaction request", "ICPROCESS\r\n",
       LINK_PENDING},
      {LINK_READY, "RDY", {}, "Received transaction request", "ICPROCESS\r\n", LINK_PENDING},
      {LINK_READY, "", {}, "Received transaction request", "ICPROCESS\r\n", LINK_PENDING},
      {LINK_READY, "\"A\"", {"ICVER001.HLD"}, "Received transaction request", "ICPROCESS\r\n",
       LINK_PENDING},
      {LINK_READY, field30, {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_PENDING, "RDY", {"ICVER001.REQ"}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_PENDING, "", {}, "Received error", "ERR\r\n", LINK_IDLE},
      {LINK_PENDING, "\"A\"", {}, "Received error", "ERR\r\n", LINK_IDLE},
  };
  for (const TransitionCase& c : cases) {
    // A fresh bridge and directory for each case, so no file, reply or state carries over. The
    // starting state is set directly instead of being reached through earlier lines.
    TestBridge t;
    testing::TempDir outside;
    testing::populate(t.dir, outside, c.entries);
    Bridge& b = t.b();
    b.transaction.link_state = c.state;
    console::show_status(b.screen, EARLIER_STATUS, console::ROLE_STATUS);
    handle_pos_line(b, c.line.c_str(), base::ms_clock());
    std::string what = std::to_string(c.state) + " [" + c.line + "]";
    EXPECT_EQ(t.status_line(), c.status) << what;
    EXPECT_EQ(t.pos_received(), c.reply) << what;
    EXPECT_EQ(b.transaction.link_state, c.next) << what;
  }
}

// The ERR puts the link back to idle but leaves the request file alone. That file is why the
// second "RDY" gets BUSY and not ICOK. Fetching the answer does not depend on the pending state,
// so it still reaches the POS.
TEST(Dialogue, PendingRequestSurvivesAnErrorAndItsAnswerStillComes) {
  TestBridge t;
  Bridge& b = t.b();
  b.transaction.link_state = LINK_PENDING;
  testing::write_file(t.dir.file("ICVER001.REQ"), "\"A\"");
  handle_pos_line(b, "RDY", base::ms_clock());
  EXPECT_EQ(t.pos_received(), "ERR\r\n");
  EXPECT_EQ(t.files(), Names{"ICVER001.REQ"});
  handle_pos_line(b, "RDY", base::ms_clock());
  EXPECT_EQ(t.pos_received(), "BUSY\r\n");
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YOK\"\n");
  poll_answer_file(b, base::ms_clock());
  // The newline of the answer file is passed on, and the reply's own "\r\n" follows it. Each call
  // of pos_received() gives only what came since the one before.
  EXPECT_EQ(t.pos_received(), "\"YOK\"\n\r\n");
}

TEST(Dialogue, AcceptanceWritesTheRequestAndFillsTheCurrentRecord) {
  TestBridge t;
  Bridge& b = t.b();
  // 29 characters are still accepted as a field, but the record keeps only the first 24. The
  // request file gets all of them.
  const std::string long_comment(29, 'c');
  const std::string line = "\"SALE\",\"CLERK7\",\"" + long_comment +
                           "\",\"4111111111111111\",\"1229\",\"12.34\",\"EXTRA\"";
  std::strcpy(b.current_record.slots[base::SLOT_TYPE], "PREVIOUS");
  std::strcpy(b.last_record.slots[base::SLOT_TYPE], "OLDEST");
  // This leaves PREVIOUS as the last record, both in memory and on the screen. The next line then
  // fills the current record again, as if a transaction had been begun and never answered.
  finish_transaction(b);  // the screen shows PREVIOUS in the last column
  std::strcpy(b.current_record.slots[base::SLOT_TYPE], "UNFINISHED");
  // Starting from 0, the deadline can pass the comparison below only if accepting the request sets
  // it.
  b.transaction.request_deadline = 0;
  b.transaction.link_state = LINK_READY;

  int64_t before = base::ms_clock();
  handle_pos_line(b, line.c_str(), base::ms_clock());

  EXPECT_EQ(t.pos_received(), "ICPROCESS\r\n");
  EXPECT_EQ(b.transaction.link_state, LINK_PENDING);
  // The authorizer gets the line exactly as the POS sent it, with the full card number and no line
  // end added. Only the record is masked and shortened.
  EXPECT_EQ(testing::read_file(t.dir.file("ICVER001.REQ")), line);
  EXPECT_GE(b.transaction.request_deadline, before + base::request_timeout_ms(b.settings));
  // Acceptance moves the current record to the last one before filling it, even when its
  // transaction never finished.
  EXPECT_EQ(testing::slot(b.last_record, base::SLOT_TYPE), "UNFINISHED");
  // The first six fields fill the record. Of the 16 digits of the card, 12 become asterisks and 4
  // remain. The seventh field has no slot and stays only among the parsed fields.
  const std::vector<std::string> expected = {"SALE", "CLERK7", std::string(24, 'c'),
                                             "************1111", "1229", "12.34"};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(testing::slot(b.current_record, k), expected[k]) << k;
  EXPECT_EQ(std::string(b.transaction.fields.rows[base::SLOT_ACCOUNT]), "") << "the card number is wiped";
  EXPECT_EQ(std::string(b.transaction.fields.rows[6]), "EXTRA");
  // Only the current column is redrawn: the last column still shows PREVIOUS.
  EXPECT_EQ(t.window_text(3, 13, 20), "SALE                ");
  EXPECT_EQ(t.window_text(6, 13, 20), "************1111    ");
  EXPECT_EQ(t.window_text(3, 52, 8), "PREVIOUS");
}

// The request file is created before the records move and the deadline is set, so a failure leaves
// both as they were. The line has been split into fields by then, which is why "SALE" is found
// there, and the card number is wiped on this path too.
TEST(Dialogue, FailedRequestFileAnswersErrAndLeavesTheRecords) {
  testing::TempDir base;
  // The directory above exists but "missing" does not, so creating the request file fails. The
  // last expectation shows that the bridge does not create the directory itself.
  const std::string setting = base.path + "/missing/";
  TestBridge t(&setting);
  Bridge& b = t.b();
  std::strcpy(b.current_record.slots[base::SLOT_TYPE], "KEPT");
  b.transaction.link_state = LINK_READY;
  b.transaction.request_deadline = 1234;
  handle_pos_line(b, "\"SALE\",\"C\",\"\",\"4111111111111111\"", base::ms_clock());
  EXPECT_EQ(t.status_line(), "Error in file create");
  EXPECT_EQ(t.pos_received(), "ERR\r\n");
  EXPECT_EQ(b.transaction.link_state, LINK_IDLE);
  EXPECT_EQ(testing::slot(b.current_record, base::SLOT_TYPE), "KEPT");
  EXPECT_EQ(testing::slot(b.last_record, base::SLOT_TYPE), "");
  EXPECT_EQ(b.transaction.request_deadline, 1234);
  EXPECT_EQ(std::string(b.transaction.fields.rows[0]), "SALE");
  EXPECT_EQ(std::string(b.transaction.fields.rows[base::SLOT_ACCOUNT]), "");
  EXPECT_TRUE(testing::list_directory(base.path).empty());
}

// From "RDY" to the answer, as the POS and the authorizer see it.
TEST(Dialogue, WholeTransaction) {
  TestBridge t;
  Bridge& b = t.b();
  handle_pos_line(b, "RDY", base::ms_clock());
  EXPECT_EQ(t.pos_received(), "ICOK\r\n");
  const std::string request = "\"SALE\",\"CLERK\",\"NOTE\",\"5500000000000004\",\"0130\",\"5.00\"";
  handle_pos_line(b, request.c_str(), base::ms_clock());
  EXPECT_EQ(t.pos_received(), "ICPROCESS\r\n");
  EXPECT_EQ(testing::read_file(t.dir.file("ICVER001.REQ")), request);
  handle_pos_line(b, "RDY", base::ms_clock());  // the POS asks again while waiting
  EXPECT_EQ(t.pos_received(), "ERR\r\n");

  unlink(t.dir.file("ICVER001.REQ").c_str());  // the authorizer takes the request
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"NDECLINED\"\r\n");
  poll_answer_file(b, base::ms_clock());
  // The answer has already ended the wait. If the deadline check still acted, its reply would show
  // up behind the answer in the next comparison.
  check_request_deadline(b, base::ms_clock());
  // The file ended in "\r\n", but the POS gets "\n" and then the reply's own "\r\n": the carriage
  // return from the file is dropped.
  EXPECT_EQ(t.pos_received(), "\"NDECLINED\"\n\r\n");
  EXPECT_TRUE(t.files().empty());
  EXPECT_EQ(b.transaction.link_state, LINK_IDLE);
  // The answer closes the transaction: its record becomes the last one, and the current one is
  // emptied for the next request.
  EXPECT_EQ(testing::slot(b.current_record, base::SLOT_TYPE), "");
  EXPECT_EQ(testing::slot(b.last_record, base::SLOT_ACCOUNT), "************0004");
  EXPECT_EQ(t.window_text(3, 52, 4), "SALE");
  // The screen leaves out the quotes and the leading N of the answer. The blanks behind show that
  // the rest of the field is cleared.
  EXPECT_EQ(t.window_text(testing::RESULT_ROW, testing::RESULT_COLUMN, 32),
            "    Result: DECLINED            ");

  // The exchange files are gone and the link is idle, so the next "RDY" gets ICOK again and not
  // BUSY.
  handle_pos_line(b, "RDY", base::ms_clock());
  EXPECT_EQ(t.pos_received(), "ICOK\r\n");
}

}  // namespace
}  // namespace velmorad::bridge
