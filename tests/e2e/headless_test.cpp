// The real bridge as a service manager runs a lane: without a terminal, the
// journal on standard error its only output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "support/headless_lane.h"

namespace velmorad::testing {
namespace {

const std::string CARD = "4111111111111111";
// Built from CARD, so it must stay below it: globals of one source file are initialized from top
// to bottom.
const std::string REQUEST = "\"SALE\",\"CLERK1\",\"Lane 1\",\"" + CARD + "\",\"1228\",\"12.50\"";

class HeadlessLane : public HeadlessLaneTest {
 protected:
  void SetUp() override { write_lane_settings(30); }
};

TEST_F(HeadlessLane, ServesATransactionAndJournalsStartAndStopWithoutTheCardNumber) {
  start_headless();
  const std::string start_line = bridge->err();
  EXPECT_NE(start_line.find("headless"), std::string::npos) << start_line;
  EXPECT_NE(start_line.find(pos.device), std::string::npos) << "names the device: " << start_line;
  EXPECT_NE(start_line.find(dir.path), std::string::npos) << "names the directory: " << start_line;
  EXPECT_NE(start_line.find("30 s"), std::string::npos) << "names the deadline: " << start_line;

  send_request(REQUEST);
  EXPECT_EQ(read_file(dir.file("ICVER001.REQ")), REQUEST);
  // From here the test plays the program that answers requests: it takes the request file away and
  // leaves an answer file in its place.
  unlink(dir.file("ICVER001.REQ").c_str());
  write_file(dir.file("ICVER001.ANS"), "\"Y123456\"\r\n");
  // The answer file's carriage return is dropped and its line feed kept, then the bridge adds its
  // own CR LF, hence the LF before the final pair.
  EXPECT_EQ(pos.read_line(10000), "\"Y123456\"\n\r\n");

  kill(bridge->pid, SIGTERM);
  EXPECT_EQ(bridge->wait_exit(10000), 0);
  const std::string journal = bridge->err();
  EXPECT_NE(journal.find("stopped"), std::string::npos) << journal;
  EXPECT_EQ(journal.find(CARD), std::string::npos) << "the full card number: " << journal;
  // The first twelve digits alone must be missing too, which also catches a number that was cut
  // short. The last four may appear, as in a masked number.
  EXPECT_EQ(journal.find(CARD.substr(0, 12)), std::string::npos) << journal;
  EXPECT_EQ(bridge->out(), "") << "nothing on standard output";
}

TEST_F(HeadlessLane, SigintEndsItWithZero) {
  start_headless();
  kill(bridge->pid, SIGINT);
  EXPECT_EQ(bridge->wait_exit(10000), 0);
}

TEST_F(HeadlessLane, ASecondBridgeOnTheDirectoryRefusesToStart) {
  start_headless();
  Pty other;
  TempDir second;
  // The second lane has its own settings directory and its own serial device, so the shared
  // transaction directory is the one thing the two bridges can clash over.
  write_settings(second.path, {"SerialDevice=" + other.device,
                               "TransactionDirectory=" + dir.path + "/"});
  StartResult result = run_bridge_captured(second.path, 20000, {"--headless"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(dir.path), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("PID " + std::to_string(bridge->pid)), std::string::npos) << result.err;
  EXPECT_TRUE(other.drain(200).empty());
  // The port of the second lane was never opened: another program can lock it.
  EXPECT_EQ(bridge->wait_exit(0), -1) << "the first bridge runs on";
}

TEST_F(HeadlessLane, JournalsTheSettingsWarningsBeforeItsStart) {
  // 4294968 is the smallest number of seconds whose milliseconds overflow 32 bits: 4294968000 is
  // 704 more than 2^32, so a wrapped value would be 704 ms. The two faulty entries stand third and
  // fourth, which gives the line numbers expected in the warnings.
  write_settings(dir.path, {"SerialDevice=" + pos.device, "TransactionDirectory=" + dir.path + "/",
                            "TimeoutSeconds=4294968", "SerialDevise=/dev/ttyUSB9"});
  start_headless();
  const std::string journal = bridge->err();
  struct {
    const char* what;
    const char* text;
  } expected[] = {
      {"the wrapped time-out", "warning: VELMORAD.SET line 3: TimeoutSeconds=4294968"},
      {"the misspelt key", "warning: VELMORAD.SET line 4: \"SerialDevise=\""},
      {"the deadline used", "request deadline 360 s"},
  };
  for (const auto& e : expected) {
    EXPECT_NE(journal.find(e.text), std::string::npos) << e.what << ": " << journal;
  }
  EXPECT_LT(journal.find("SerialDevise"), journal.find("started")) << "warnings come first";
}

// The bridge holds card numbers: no core dump may hold one. As root every
// process's files are readable, so the bridge runs as nobody here; a process that
// is not dumpable has its /proc files owned by root.
TEST_F(HeadlessLane, KeepsItselfOutOfCoreDumps) {
  const uid_t nobody = 65534;
  const bool as_root = geteuid() == 0;
  if (as_root) {
    // Once it runs as nobody, the bridge must still be able to create files in the directory, read
    // its settings and open the serial device.
    chmod(dir.path.c_str(), 0777);
    chmod(dir.file("VELMORAD.SET").c_str(), 0644);
    chmod(pos.device.c_str(), 0666);
  }
  start_headless([as_root] {
    // The group has to change first, because a process that has given up root may no longer call
    // setgid for another group. `_exit` ends the child without running exit handlers or flushing
    // buffers inherited from the test.
    if (as_root && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(125);
  });
  const std::string proc = "/proc/" + std::to_string(bridge->pid);
  EXPECT_NE(read_file(proc + "/limits").find("Max core file size        0                    0"),
            std::string::npos)
      << read_file(proc + "/limits");
  struct stat st {};
  ASSERT_EQ(stat((proc + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "not dumpable";
}

}  // namespace
}  // namespace velmorad::testing
