// Keys and signals of the real bridge under a pseudo-terminal of the test's own,
// where every byte the bridge sends to its terminal can be seen.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/bridge_process.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

class BridgeTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    write_settings(dir.path, {"SerialDevice=" + pos.device, "TransactionDirectory=" + dir.path + "/"});
    bridge = std::make_unique<BridgeUnderPty>(dir.path);
    ASSERT_TRUE(bridge->wait_output("TARNEL", 20000));
    bridge->pump(300);
  }

  // Bells rung after the output seen so far, within `ms`.
  int bells_after(const std::string& keys, int ms) {
    bridge->output.clear();
    bridge->type(keys);
    bridge->pump(ms);
    int bells = 0;
    for (char c : bridge->output) bells += (c == '\a');
    return bells;
  }

  TempDir dir;
  Pty pos;
  std::unique_ptr<BridgeUnderPty> bridge;
};

TEST_F(BridgeTerminal, KeysThatAreNoCommandBeepOnceEach) {
  struct KeyCase {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"r", "r"}, {"Esc", "\x1b"}, {"F10", "\x1b[21~"}, {"Ctrl-C", "\x03"},
      {"Ctrl-Break", std::string(1, '\0')}, {"cursor up", "\x1b[A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bells_after(c.bytes, 400), 1) << c.name;
  }
  EXPECT_EQ(bridge->wait_exit(0), -1) << "the bridge must still run";
}

TEST_F(BridgeTerminal, SigtermRestoresTheTerminalAndExitsZero) {
  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(5000), "ICOK\r\n");
  pos.write("\"SALE\",\"C\",\"\",\"4111111111111111\",\"1228\",\"9.99\"\r\n");
  ASSERT_EQ(pos.read_line(5000), "ICPROCESS\r\n");

  bridge->output.clear();
  kill(bridge->pid, SIGTERM);
  EXPECT_EQ(bridge->wait_exit(10000), 0);
  EXPECT_NE(bridge->output.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
  EXPECT_TRUE(file_exists(dir.file("ICVER001.REQ"))) << "a pending request stays";
  EXPECT_EQ(pos.drain(300), "") << "nothing is sent to the POS at shutdown";
}

TEST_F(BridgeTerminal, AltEscLeavesThePendingRequestAndSendsNothing) {
  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(5000), "ICOK\r\n");
  pos.write("\"SALE\"\r\n");
  ASSERT_EQ(pos.read_line(5000), "ICPROCESS\r\n");
  bridge->type("\x1b\x1b");
  EXPECT_EQ(bridge->wait_exit(10000), 0);
  EXPECT_EQ(read_file(dir.file("ICVER001.REQ")), "\"SALE\"");
  EXPECT_EQ(pos.drain(300), "");
}

TEST_F(BridgeTerminal, HeldEscBeepsEachTimeAndDoesNotQuit) {
  // Keyboard auto-repeat: one ESC per read, 30 ms apart.
  bridge->output.clear();
  for (int i = 0; i < 6; ++i) {
    bridge->type("\x1b");
    bridge->pump(30);
  }
  bridge->pump(400);
  int bells = 0;
  for (char c : bridge->output) bells += (c == '\a');
  EXPECT_EQ(bells, 6);
  EXPECT_EQ(bridge->wait_exit(0), -1) << "the bridge must still run";

  // The chord: both bytes in one write.
  bridge->type("\x1b\x1b");
  EXPECT_EQ(bridge->wait_exit(10000), 0);
}

TEST_F(BridgeTerminal, LostTerminalEndsWithTheHangUpStatus) {
  close(bridge->terminal);
  bridge->terminal = -1;
  EXPECT_EQ(bridge->wait_exit(10000), 129);
}

// Each way to end a running bridge: the exit status, and the terminal given back.
TEST(BridgeSignals, EachSignalRestoresTheTerminalWithItsStatus) {
  struct SignalCase {
    const char* name;
    int signal_number;
    int status;
  } cases[] = {
      {"SIGTERM", SIGTERM, 0},
      {"SIGINT", SIGINT, 0},
      {"SIGHUP", SIGHUP, 129},   // a hang-up is no order to stop: the unit restarts the lane
      {"SIGQUIT", SIGQUIT, 131}, // no core, as the bridge holds card numbers
  };
  for (const SignalCase& c : cases) {
    TempDir dir;
    Pty pos;
    write_settings(dir.path, {"SerialDevice=" + pos.device, "TransactionDirectory=" + dir.path + "/"});
    BridgeUnderPty bridge(dir.path);
    ASSERT_TRUE(bridge.wait_output("TARNEL", 20000)) << c.name;
    bridge.pump(200);
    bridge.output.clear();
    kill(bridge.pid, c.signal_number);
    EXPECT_EQ(bridge.wait_exit(10000), c.status) << c.name;
    EXPECT_NE(bridge.output.find("\x1b[?25h"), std::string::npos) << c.name << ": cursor shown again";
    EXPECT_EQ(list_directory(dir.path), std::vector<std::string>({"VELMORAD.SET"}))
        << c.name << ": no core file";
  }
}

}  // namespace
}  // namespace velmorad::testing
