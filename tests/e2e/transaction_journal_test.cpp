// The journal of transactions as the real bridge writes it: a headless lane with
// its journal on standard error, a pseudo-terminal as the POS, the test as the
// authorizer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/bridge_process.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

const std::string CARD = "4111111111111111";
const std::string REQUEST =
    "\"SALE\",\"CLERK9\",\"Lane 7\",\"" + CARD + "\",\"1228\",\"12.50\"";

class TransactionJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    write_settings(dir.path, {"SerialDevice=" + pos.device,
                              "TransactionDirectory=" + dir.path + "/", "TimeoutSeconds=1"});
    bridge = std::make_unique<BridgeInBackground>(dir.path, std::vector<std::string>{"--headless"});
    ASSERT_TRUE(bridge->wait_err("started", 20000)) << bridge->err();
  }

  void send_request() {
    pos.write("RDY\r\n");
    ASSERT_EQ(pos.read_line(5000), "ICOK\r\n");
    pos.write(REQUEST + "\r\n");
    ASSERT_EQ(pos.read_line(5000), "ICPROCESS\r\n");
  }

  // The authorizer takes the request and answers it.
  void answer(const std::string& line) {
    unlink(dir.file("ICVER001.REQ").c_str());
    write_file(dir.file(".answer"), line + "\r\n");
    ASSERT_EQ(rename(dir.file(".answer").c_str(), dir.file("ICVER001.ANS").c_str()), 0);
    ASSERT_EQ(pos.read_line(10000), line + "\n\r\n");
  }

  TempDir dir;
  Pty pos;
  std::unique_ptr<BridgeInBackground> bridge;
};

TEST_F(TransactionJournal, EachTransactionHowItEndedAndNoMoreOfTheCardThanItsLastFour) {
  send_request();
  answer("\"YAUTH77\"");
  ASSERT_TRUE(bridge->wait_err("Transaction approved: code AUTH77, after ", 5000)) << bridge->err();

  send_request();
  answer("\"NDECLINED\"");
  ASSERT_TRUE(bridge->wait_err("Transaction declined: DECLINED, after ", 5000)) << bridge->err();

  send_request();
  ASSERT_EQ(pos.read_line(10000), "TIMEOUT\r\n");
  ASSERT_TRUE(bridge->wait_err("Transaction timed out: TIMEOUT sent, after 1.", 5000))
      << bridge->err();

  send_request();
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

}  // namespace
}  // namespace velmorad::testing
