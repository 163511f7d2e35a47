// The journal of transactions as the real bridge writes it: a headless lane with
// its journal on standard error, a pseudo-terminal as the POS, the test as the
// authorizer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/headless_lane.h"

namespace velmorad::testing {
namespace {

const std::string CARD = "4111111111111111";
const std::string REQUEST =
    "\"SALE\",\"CLERK9\",\"Lane 7\",\"" + CARD + "\",\"1228\",\"12.50\"";

class TransactionJournal : public HeadlessLaneTest {
 protected:
  void SetUp() override {
    write_lane_settings(1);
    start_headless();
  }

  // The authorizer takes the request and answers it.
  void answer(const std::string& line) {
    unlink(dir.file("ICVER001.REQ").c_str());
    write_file(dir.file(".answer"), line + "\r\n");
    ASSERT_EQ(rename(dir.file(".answer").c_str(), dir.file("ICVER001.ANS").c_str()), 0);
    ASSERT_EQ(pos.read_line(10000), line + "\n\r\n");
  }
};

TEST_F(TransactionJournal, EachTransactionHowItEndedAndNoMoreOfTheCardThanItsLastFour) {
  send_request(REQUEST);
  answer("\"YAUTH77\"");
  ASSERT_TRUE(bridge->wait_err("Transaction approved: code AUTH77, after ", 5000)) << bridge->err();

  send_request(REQUEST);
  answer("\"NDECLINED\"");
  ASSERT_TRUE(bridge->wait_err("Transaction declined: DECLINED, after ", 5000)) << bridge->err();

  send_request(REQUEST);
  ASSERT_EQ(pos.read_line(10000), "TIMEOUT\r\n");
  ASSERT_TRUE(bridge->wait_err("Transaction timed out: TIMEOUT sent, after 1.", 5000))
      << bridge->err();

  send_request(REQUEST);
  unlink(dir.file("ICVER001.REQ").c_str());  // taken, and no answer by the deadline
  ASSERT_TRUE(bridge->wait_err("Authorizer took the request but has not answered", 5000))
      << bridge->err();
  EXPECT_EQ(pos.drain(300, 1000), "") << "no TIMEOUT for a request that was taken";
  answer("\"YLATE\"");
  ASSERT_TRUE(bridge->wait_err("Transaction approved: code LATE, after ", 5000)) << bridge->err();

  kill(bridge->pid, SIGTERM);
  ASSERT_EQ(bridge->wait_exit(10000), 0);
  const std::string journal = bridge->err();
  EXPECT_EQ(count_of(journal, "info: Transaction accepted: type SALE, amount 12.50, "
                              "card ending 1111\n"),
            4u)
      << journal;
  EXPECT_NE(journal.find("warning: Authorizer took the request but has not answered by its "
                         "deadline; waiting for its answer, after "),
            std::string::npos)
      << journal;
  // The entries without their time and process id, whose digits could be anything.
  std::string entries;
  for (std::size_t at = 0; at < journal.size();) {
    std::size_t end = journal.find('\n', at);
    if (end == std::string::npos) end = journal.size();
    const std::string line = journal.substr(at, end - at);
    const std::size_t text = line.find("]: ");
    entries += (text == std::string::npos ? line : line.substr(text + 3)) + "\n";
    at = end + 1;
  }
  for (std::size_t i = 0; i + 5 <= CARD.size(); ++i) {
    EXPECT_EQ(entries.find(CARD.substr(i, 5)), std::string::npos) << entries;
  }
  for (const char* other : {"CLERK9", "Lane 7", "1228"}) {
    EXPECT_EQ(entries.find(other), std::string::npos) << "nothing else of the line: " << other;
  }
}

// The lane's directory swapped for a new one while a request waits in the old:
// the journal says so, for the shop to find out whether the authorizer has it.
TEST_F(TransactionJournal, ADirectoryReplacedWhileARequestWaitsIsJournaled) {
  send_request(REQUEST);
  TempDir elsewhere;
  const std::string old = elsewhere.file("old");
  ASSERT_EQ(rename(dir.path.c_str(), old.c_str()), 0);
  ASSERT_EQ(mkdir(dir.path.c_str(), 0700), 0);
  EXPECT_TRUE(bridge->wait_err("Transaction directory was replaced while a request waited", 5000))
      << bridge->err();
  EXPECT_EQ(pos.drain(500, 2000), "") << "no word to the POS: the request may have been taken";
}

}  // namespace
}  // namespace velmorad::testing
