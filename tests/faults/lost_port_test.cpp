// A USB serial adapter pulled and put back again and again, with the authorizer
// answering while the line is down: no answer may be lost or sent twice.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "support/fault_bridge.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

constexpr int REPLUGS = 20;
constexpr const char* LOST = "Serial port lost - retrying";
constexpr const char* RESTORED = "Serial port restored";

using LostPort = FaultTest;

TEST_F(LostPort, TwentyReplugsWithAnAnswerWaitingEachTimeLoseNoAnswer) {
  FaultBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  std::vector<std::string> answers;
  for (int round = 0; round < REPLUGS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(send_request("\"SALE\",\"C" + std::to_string(round) +
                             "\",\"\",\"4111111111111111\",\"1228\",\"1.00\""));
    ASSERT_TRUE(file_exists(dir.file("ICVER001.REQ")));
    unlink(dir.file("ICVER001.REQ").c_str());  // the authorizer takes the request

    bridge.screen.forget_seen();
    pos.unplug();
    ASSERT_TRUE(bridge.wait_screen(LOST, 10000)) << "the loss is shown";

    // The answer comes while the line is down: it must wait, untouched.
    const std::string answer = "\"YAPPROVED " + std::to_string(1000 + round) + "\"";
    place_answer(dir.path, answer + "\r\n");
    answers.push_back(answer);
    bridge.pump(400);  // several looks at the directory, and a retry or so of the port
    EXPECT_EQ(read_file(dir.file("ICVER001.ANS")), answer + "\r\n")
        << "an answer that cannot be sent is not deleted";
    EXPECT_TRUE(bridge.screen.shows(LOST));

    bridge.screen.forget_seen();
    pos.plug();
    ASSERT_TRUE(bridge.wait_screen(RESTORED, 15000)) << "the port comes back within seconds";
    // The file's CR LF reaches the POS as LF, then the line end of the port.
    EXPECT_EQ(pos.read_line(10000), answer + "\n\r\n");
    EXPECT_TRUE(bridge.wait_removed(dir.file("ICVER001.ANS"))) << "a delivered answer is deleted";
    ASSERT_TRUE(bridge.running());
  }

  EXPECT_EQ(pos.drain(500, 3000), "") << "nothing is sent twice";
  for (const auto& answer : answers) {
    EXPECT_EQ(count_of(pos.received, answer), 1u) << answer;
  }
  EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"VELMORAD.SET", "pos"}));

  // And the link still carries a whole transaction.
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(10000), "ICOK\r\n");
}

// The request time-out waits for the port as well: a deadline that passes while the
// line is down deletes nothing and sends nothing until the port is back.
TEST_F(LostPort, ATimeOutThatFallsDueWhileThePortIsLostWaitsForIt) {
  BridgeSetup setup;
  setup.timeout_seconds = 1;
  FaultBridge& bridge = start_bridge(setup);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  ASSERT_TRUE(send_request("\"SALE\""));
  pos.unplug();
  ASSERT_TRUE(bridge.wait_screen(LOST, 10000));
  const long cpu_before = bridge.cpu_ticks();
  bridge.pump(2500);  // well past the deadline
  const long cpu_used = bridge.cpu_ticks() - cpu_before;
  EXPECT_TRUE(file_exists(dir.file("ICVER001.REQ"))) << "no time-out while the port is lost";
  // A bridge that spun on the lost port would use the whole 2.5 s.
  EXPECT_LT(cpu_used, sysconf(_SC_CLK_TCK) / 2) << "the bridge waits between attempts to reopen the port";

  pos.plug();
  ASSERT_TRUE(bridge.wait_screen(RESTORED, 15000));
  EXPECT_EQ(pos.read_line(10000), "TIMEOUT\r\n");
  EXPECT_TRUE(bridge.wait_removed(dir.file("ICVER001.REQ")));
  EXPECT_EQ(pos.drain(500, 3000), "");
}

// A line that takes no bytes (output held by flow control) is no line either: the
// relay gives up on the write and must keep the answer until the line moves again.
TEST_F(LostPort, AnAnswerThatAStalledLineDidNotTakeIsKeptAndSentLater) {
  FaultBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  ASSERT_TRUE(send_request("\"SALE\""));
  unlink(dir.file("ICVER001.REQ").c_str());

  ASSERT_EQ(tcflow(pos.slave, TCOOFF), 0);  // the bridge's writes to the line now stall
  place_answer(dir.path, "\"YSTALLED\"\r\n");
  bridge.pump(4000);  // the relay tries, waits for the line and gives up
  EXPECT_TRUE(file_exists(dir.file("ICVER001.ANS"))) << "an answer the line did not take stays";
  EXPECT_EQ(pos.take(), "");
  ASSERT_EQ(tcflow(pos.slave, TCOON), 0);

  EXPECT_EQ(pos.read_line(15000), "\"YSTALLED\"\n\r\n");
  EXPECT_TRUE(bridge.wait_removed(dir.file("ICVER001.ANS")));
  EXPECT_EQ(pos.drain(1500, 5000), "") << "sent once";
}

// The same for a time-out: the request file is withdrawn on time, but "TIMEOUT"
// is owed until the line takes it, and then sent once.
TEST_F(LostPort, ATimeoutThatAStalledLineDidNotTakeIsSentLater) {
  BridgeSetup setup;
  setup.timeout_seconds = 1;
  FaultBridge& bridge = start_bridge(setup);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  ASSERT_TRUE(send_request("\"SALE\""));
  ASSERT_EQ(tcflow(pos.slave, TCOOFF), 0);  // the bridge's writes to the line now stall
  bridge.pump(4000);  // the deadline passes; the write waits for the line and gives up
  EXPECT_FALSE(file_exists(dir.file("ICVER001.REQ"))) << "the request is withdrawn on time";
  EXPECT_EQ(pos.take(), "");
  ASSERT_EQ(tcflow(pos.slave, TCOON), 0);

  EXPECT_EQ(pos.read_line(15000), "TIMEOUT\r\n");
  EXPECT_EQ(pos.drain(1500, 5000), "") << "sent once";
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(10000), "ICOK\r\n");
}

// A POS whose line went down after "ICOK" begins again with "RDY" once it is back;
// that line must not be taken for the request.
TEST_F(LostPort, AfterALossBetweenReadyAndRequestReadyStartsAgain) {
  FaultBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(10000), "ICOK\r\n");
  pos.unplug();
  ASSERT_TRUE(bridge.wait_screen(LOST, 10000));
  pos.plug();
  ASSERT_TRUE(bridge.wait_screen(RESTORED, 15000));
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(10000), "ICOK\r\n");
  EXPECT_FALSE(file_exists(dir.file("ICVER001.REQ"))) << "\"RDY\" is no request";
  pos.write("\"SALE\"\r\n");
  EXPECT_EQ(pos.read_line(10000), "ICPROCESS\r\n");
  EXPECT_EQ(read_file(dir.file("ICVER001.REQ")), "\"SALE\"");
}

}  // namespace
}  // namespace velmorad::testing
