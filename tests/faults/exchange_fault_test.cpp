// Faults of the transaction directory under the real bridge: a disk that takes only
// part of a request, and a directory that goes away and comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fault_bridge.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

constexpr const char* LONG_REQUEST =
    "\"SALE\",\"CLERK01\",\"FAULT\",\"4111111111111111\",\"1228\",\"12.34\"";

// The transaction directory is a directory of its own, so that what is left in it
// can be listed.
class ExchangeFaults : public FaultTest {
 protected:
  const std::string transactions = dir.file("tx");
  void SetUp() override { ASSERT_EQ(mkdir(transactions.c_str(), 0755), 0); }
  BridgeSetup transaction_setup() const {
    BridgeSetup setup;
    setup.transactions = transactions;
    return setup;
  }
  // The bridge up with the authorizer's deadline `timeout_seconds` and a request
  // accepted; nullptr (and the test failed) when either did not happen.
  FaultBridge* start_with_request(int timeout_seconds) {
    BridgeSetup setup = transaction_setup();
    setup.timeout_seconds = timeout_seconds;
    FaultBridge& bridge = start_bridge(setup);
    if (!bridge.wait_screen("TARNEL", 20000)) {
      ADD_FAILURE() << "no start screen: " << bridge.output;
      return nullptr;
    }
    const ::testing::AssertionResult accepted = send_request(LONG_REQUEST);
    if (!accepted) {
      ADD_FAILURE() << accepted.message();
      return nullptr;
    }
    return &bridge;
  }
};

TEST_F(ExchangeFaults, ARequestFileThatCannotBeWrittenInFullLeavesNothingAndTheBridgeRunsOn) {
  // The disk takes 16 bytes of any file: the request is longer than that. Without
  // SIGXFSZ ignored, the write would end the bridge.
  BridgeSetup limited = transaction_setup();
  limited.launch.file_size_limit = 16;
  FaultBridge& bridge = start_bridge(limited);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(10000), "ICOK\r\n");
  bridge.screen.forget_seen();
  pos.write(std::string(LONG_REQUEST) + "\r\n");
  EXPECT_EQ(pos.read_line(10000), "ERR\r\n");
  EXPECT_TRUE(bridge.wait_screen("Error in file create", 10000));
  EXPECT_EQ(list_directory(transactions), std::vector<std::string>{})
      << "neither the request nor its hidden temporary file is left";
  ASSERT_TRUE(bridge.running()) << "the write failed; it did not end the bridge";

  // A request that fits still goes through.
  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(10000), "ICOK\r\n");
  pos.write("\"SALE\",\"C\"\r\n");
  EXPECT_EQ(pos.read_line(10000), "ICPROCESS\r\n");
  EXPECT_EQ(read_file(transactions + "/ICVER001.REQ"), "\"SALE\",\"C\"");
  EXPECT_EQ(list_directory(transactions), std::vector<std::string>{"ICVER001.REQ"});
}

// The authorizer plays one transaction: takes the request, answers.
void answer_request(const std::string& transactions, const std::string& answer) {
  unlink((transactions + "/ICVER001.REQ").c_str());
  place_answer(transactions, answer + "\r\n");
}

TEST_F(ExchangeFaults, TheTransactionDirectoryRemovedAndMadeAgainWorksWithoutARestart) {
  FaultBridge& bridge = start_bridge(transaction_setup());
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  auto transaction = [&](const std::string& answer) {
    EXPECT_TRUE(send_request(LONG_REQUEST));
    EXPECT_EQ(read_file(transactions + "/ICVER001.REQ"), LONG_REQUEST);
    answer_request(transactions, answer);
    EXPECT_EQ(pos.read_line(10000), answer + "\n\r\n");
  };
  transaction("\"YFIRST\"");

  // The directory goes away (a share unmounted, an operator's clean-up), the
  // bridge's lock file with it; the answer is deleted only after it is relayed.
  ASSERT_TRUE(bridge.wait_removed(transactions + "/ICVER001.ANS"));
  ASSERT_EQ(unlink((transactions + "/" + LANE_LOCK_NAME).c_str()), 0);
  ASSERT_EQ(rmdir(transactions.c_str()), 0);
  bridge.pump(300);
  EXPECT_TRUE(send_request(LONG_REQUEST, "ERR")) << "a request cannot be written into nothing";
  EXPECT_TRUE(bridge.wait_screen("Error in file create", 10000));
  ASSERT_TRUE(bridge.running());

  // It comes back, as a new directory under the same name.
  ASSERT_EQ(mkdir(transactions.c_str(), 0755), 0);
  bridge.pump(300);
  transaction("\"YSECOND\"");
  transaction("\"NTHIRD\"");
  EXPECT_EQ(pos.drain(500, 3000), "");
  EXPECT_EQ(list_directory(transactions), std::vector<std::string>{});
  EXPECT_TRUE(bridge.running());
}

TEST_F(ExchangeFaults, AnAnswerThatKeepsGrowingWithoutALineEndHoldsTheTimeOutOffFiveSecondsAtMost) {
  FaultBridge* started = start_with_request(2);
  ASSERT_NE(started, nullptr);
  FaultBridge& bridge = *started;
  const int64_t accepted = now_ms();

  // A writer that never finishes its line: a character every 100 ms.
  const std::string answer = transactions + "/ICVER001.ANS";
  const int fd = open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\"Y", 2), 2);
  std::string received;
  while (now_ms() - accepted < 15000 && received.find("TIMEOUT\r\n") == std::string::npos) {
    ASSERT_EQ(write(fd, "7", 1), 1);
    bridge.pump(100);
    received += pos.take();
  }
  const int64_t took = now_ms() - accepted;
  EXPECT_EQ(received, "TIMEOUT\r\n");
  EXPECT_GE(took, 2000 + 4500) << "the growing answer held the time-out off";
  EXPECT_LE(took, 2000 + 5000 + 1500) << "but no longer than 5 s past the deadline";
  EXPECT_FALSE(file_exists(transactions + "/ICVER001.REQ")) << "timed out as usual";

  // Its writer done at last, the answer is relayed as every answer is.
  ASSERT_EQ(write(fd, "\"\r\n", 3), 3);
  close(fd);
  const std::string late = pos.read_line(10000);
  EXPECT_EQ(late.substr(0, 4), "\"Y77") << late;
  EXPECT_TRUE(bridge.wait_removed(answer));
}

TEST_F(ExchangeFaults, ARequestTakenButNotAnsweredByItsDeadlineIsWaitedForAndTheOperatorTold) {
  FaultBridge* started = start_with_request(1);
  ASSERT_NE(started, nullptr);
  FaultBridge& bridge = *started;
  ASSERT_EQ(unlink((transactions + "/ICVER001.REQ").c_str()), 0);  // the authorizer takes it

  EXPECT_TRUE(bridge.wait_screen("Authorizer took the request but has not answered", 5000));
  EXPECT_EQ(pos.drain(1000, 2000), "") << "no TIMEOUT: the request may already be charged";
  place_answer(transactions, "\"YLATE01\"\r\n");
  EXPECT_EQ(pos.read_line(10000), "\"YLATE01\"\n\r\n");
  EXPECT_TRUE(bridge.wait_removed(transactions + "/ICVER001.ANS"));
}

// An answer written in place by a writer that keeps it open and finishes its line
// later: the line goes to the POS the moment its end is written, not once the
// writer closes the file or the settle time for an open writer (5 s) has passed.
TEST_F(ExchangeFaults, AnAnswerFinishedWhileItsWriterKeepsItOpenGoesOutWithItsLineEnd) {
  FaultBridge* started = start_with_request(600);
  ASSERT_NE(started, nullptr);
  FaultBridge& bridge = *started;
  ASSERT_EQ(unlink((transactions + "/ICVER001.REQ").c_str()), 0);  // the authorizer takes it
  const std::string answer = transactions + "/ICVER001.ANS";
  const int fd = open(answer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\"Y0000", 6), 6);
  bridge.pump(500);
  EXPECT_EQ(pos.take(), "") << "half a line is not an answer";
  ASSERT_EQ(write(fd, "\"\r\n", 3), 3);
  const int64_t line_ended = now_ms();
  // Well within the 4.5 s that the open writer's settle time would still have to run.
  EXPECT_EQ(pos.read_line(3000), "\"Y0000\"\n\r\n") << "while its writer still holds it open";
  RecordProperty("line_end_to_pos_ms", std::to_string(now_ms() - line_ended));
  close(fd);
  EXPECT_TRUE(bridge.wait_removed(answer));
  EXPECT_EQ(pos.drain(500, 2000), "") << "nothing is relayed twice";
}

// The row of the activity marker on the screen, as the terminal shows it now.
std::string marker_row(const ScreenModel& screen) {
  for (std::size_t r = 0; r < screen.cells.size(); ++r) {
    const std::string row = screen.row(static_cast<int>(r));
    if (row.find("\u00BB") != std::string::npos || row.find("\u00AB") != std::string::npos) return row;
  }
  return "";
}

// Waits for the activity marker's next step and returns its row as then drawn:
// the step after it is most of a second away. Empty (and the test failed) when the
// marker does not move.
std::string just_after_a_marker_step(FaultBridge& bridge) {
  bridge.collect();
  const std::string before_step = marker_row(bridge.screen);
  EXPECT_NE(before_step, "") << "no marker on the screen";
  const int64_t give_up = now_ms() + 5000;
  while (marker_row(bridge.screen) == before_step && now_ms() < give_up) bridge.pump(2);
  const std::string stepped = marker_row(bridge.screen);
  if (stepped == before_step) {
    ADD_FAILURE() << "the marker did not move";
    return "";
  }
  return stepped;
}

// With the link idle after TIMEOUT, the directory's events are still acted on the
// moment they come, not when the activity marker next wakes the bridge: what they
// bring reaches the POS before the marker's next step is drawn. A relay made by
// the marker's own pass would have drawn the step along with it.
TEST_F(ExchangeFaults, WithTheLinkIdleTheDirectoryIsActedOnAtOnceNotWithTheMarkersNextStep) {
  FaultBridge* started = start_with_request(1);
  ASSERT_NE(started, nullptr);
  FaultBridge& bridge = *started;
  ASSERT_EQ(pos.read_line(10000), "TIMEOUT\r\n");
  bridge.pump(300);

  {
    SCOPED_TRACE("an answer after TIMEOUT: the card may have been charged");
    const std::string stepped = just_after_a_marker_step(bridge);
    ASSERT_NE(stepped, "");
    place_answer(transactions, "\"YLATE02\"\r\n");
    const int64_t placed = now_ms();
    EXPECT_EQ(pos.read_line(5000), "\"YLATE02\"\n\r\n");
    RecordProperty("placed_to_pos_ms", std::to_string(now_ms() - placed));
    bridge.pump(100);
    EXPECT_EQ(marker_row(bridge.screen), stepped) << "the answer waited for the marker's step";
    EXPECT_TRUE(bridge.wait_removed(transactions + "/ICVER001.ANS"));
  }
  {
    SCOPED_TRACE("a request file there past its deadline");
    const std::string stepped = just_after_a_marker_step(bridge);
    ASSERT_NE(stepped, "");
    write_file(transactions + "/ICVER001.REQ", LONG_REQUEST);
    EXPECT_EQ(pos.read_line(5000), "TIMEOUT\r\n");
    bridge.pump(100);
    EXPECT_EQ(marker_row(bridge.screen), stepped) << "the time-out waited for the marker's step";
    EXPECT_TRUE(bridge.wait_removed(transactions + "/ICVER001.REQ"));
  }
}

// The far PC's directory wiped and made anew while a request waits: the request
// went with it, and the operator has to act. The POS waits as for any request
// taken, and an answer in the new directory still reaches it.
TEST_F(ExchangeFaults, ADirectoryReplacedWhileARequestWaitsIsSaidAndTheRequestStillWaitedFor) {
  FaultBridge* started = start_with_request(2);
  ASSERT_NE(started, nullptr);
  FaultBridge& bridge = *started;
  bridge.screen.forget_seen();
  ASSERT_EQ(unlink((transactions + "/ICVER001.REQ").c_str()), 0);
  ASSERT_EQ(unlink((transactions + "/" + LANE_LOCK_NAME).c_str()), 0);
  ASSERT_EQ(rmdir(transactions.c_str()), 0);
  ASSERT_EQ(mkdir(transactions.c_str(), 0755), 0);
  EXPECT_TRUE(bridge.wait_screen("Trans directory replaced while a request waited", 5000));
  // The deadline passes as for any request that is gone from the directory.
  EXPECT_TRUE(bridge.wait_screen("Authorizer took the request but has not answered", 5000));
  EXPECT_EQ(pos.drain(1000, 3000), "") << "no TIMEOUT: the request may have been taken";
  place_answer(transactions, "\"YNEWDIR\"\r\n");
  EXPECT_EQ(pos.read_line(10000), "\"YNEWDIR\"\n\r\n");
  EXPECT_TRUE(bridge.wait_removed(transactions + "/ICVER001.ANS"));
  EXPECT_TRUE(bridge.running());
}

// A prefix whose last part is "." makes the exchange names hidden ones: they are
// still the exchange files, for the busy test and the answer alike.
TEST_F(ExchangeFaults, APrefixOfADotMakesHiddenNamesTheExchangeFiles) {
  BridgeSetup setup = transaction_setup();
  setup.transactions = transactions + "/.";
  setup.glued = true;
  FaultBridge& bridge = start_bridge(setup);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  write_file(transactions + "/.ICVER001.HLD", "HOLD\r\n");
  bridge.pump(300);
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "BUSY\r\n") << "the hidden hold file holds the lane";
  ASSERT_EQ(unlink((transactions + "/.ICVER001.HLD").c_str()), 0);
  bridge.pump(300);

  EXPECT_TRUE(send_request(LONG_REQUEST));
  EXPECT_EQ(read_file(transactions + "/.ICVER001.REQ"), LONG_REQUEST);
  ASSERT_EQ(unlink((transactions + "/.ICVER001.REQ").c_str()), 0);
  write_file(transactions + "/.ICVER001.ANS", "\"YHIDDEN\"\n");
  EXPECT_EQ(pos.read_line(10000), "\"YHIDDEN\"\n\r\n");
  EXPECT_TRUE(bridge.wait_removed(transactions + "/.ICVER001.ANS"));
  EXPECT_TRUE(bridge.running());
}

}  // namespace
}  // namespace velmorad::testing
