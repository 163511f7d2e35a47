// Keys and signals of the real bridge under a pseudo-terminal of the test's own,
// where every byte the bridge sends to its terminal can be seen.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace velmorad::testing
