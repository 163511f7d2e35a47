// A lane whose POS is a pseudo-terminal, as a shop wires one with socat: the lane
// must come back after any end of the last bridge, and must never answer on a
// terminal that is not its POS's.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/headless_lane.h"

namespace velmorad::testing {
namespace {

constexpr uid_t SERVICE_USER = 65534;

// A pseudo-terminal marked exclusive keeps out everybody but root, so the lane
// runs as an ordinary user, as its unit runs it.
std::function<void()> as_service_user() {
  return [] {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(SERVICE_USER) != 0 || setuid(SERVICE_USER) != 0) {
      _exit(125);
    }
  };
}

using PtyLane = HeadlessLaneTest;

TEST_F(PtyLane, ALaneKilledWhileThePtyStaysOpenComesBackAndStillKeepsOutASecondBridge) {
  write_lane_settings(30);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.path.c_str(), SERVICE_USER, SERVICE_USER), 0);
    ASSERT_EQ(chown(dir.file("VELMORAD.SET").c_str(), SERVICE_USER, SERVICE_USER), 0);
    ASSERT_EQ(chown(pos.device.c_str(), SERVICE_USER, SERVICE_USER), 0);
  }
  // The test holds both ends of the pseudo-terminal open, as socat does, and
  // nothing here clears a mark the bridge may leave on it.
  start_headless(as_service_user());
  pos.write("RDY\r\n");
  ASSERT_EQ(pos.read_line(5000), "ICOK\r\n");

  // While it runs, a second bridge (root, whom an exclusive mark would not stop)
  // is kept off the port, and told who has it.
  TempDir other;
  write_settings(other.path, {"SerialDevice=" + pos.device, "TransactionDirectory=" + other.path + "/"});
  StartResult second = run_bridge_captured(other.path, 20000, {"--headless"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error code -3, In use\n"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("another program has it open: "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("velmorad (pid " + std::to_string(bridge->pid) + ")"),
            std::string::npos)
      << second.err;

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    kill(bridge->pid, SIGKILL);
    ASSERT_EQ(bridge->wait_exit(10000), 128 + SIGKILL);
    pos.drain(200, 1000);
    start_headless(as_service_user());
    EXPECT_EQ(bridge->err().find("Error code"), std::string::npos) << bridge->err();
    send_request("\"SALE\",\"C" + std::to_string(restart) + "\"");
    unlink(dir.file("ICVER001.REQ").c_str());
    write_file(dir.file("ICVER001.ANS"), "\"YBACK\"\r\n");
    EXPECT_EQ(pos.read_line(10000), "\"YBACK\"\n\r\n");
    // The answer goes to the POS before its file is deleted; the next kill waits for
    // the deletion, or the next start would find the answer and relay it again.
    const int64_t give_up = now_ms() + 10000;
    while (file_exists(dir.file("ICVER001.ANS")) && now_ms() < give_up) sleep_ms(5);
  }
}

// A terminal some other program marked exclusive, and that program out of the
// service user's sight: the message says what is known, and blames nobody.
TEST_F(PtyLane, AnExclusiveMarkWithNoProgramInSightIsNotBlamedOnAnotherProgram) {
  if (geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI runs the tests as root";
    GTEST_SKIP() << "needs root to hide the marking program from the bridge";
  }
  write_lane_settings(30);
  ASSERT_EQ(chown(dir.path.c_str(), SERVICE_USER, SERVICE_USER), 0);
  ASSERT_EQ(chown(pos.device.c_str(), SERVICE_USER, SERVICE_USER), 0);
  ASSERT_EQ(ioctl(pos.slave, TIOCEXCL), 0);
  BridgeInBackground refused(dir.path, {"--headless"}, as_service_user());
  EXPECT_EQ(refused.wait_exit(20000), 1);
  const std::string err = refused.err();
  // After the warning that the lane names its pseudo-terminal by its number.
  EXPECT_NE(err.find("\nFailed to open serial port\nError code -3, In use\nvelmorad: the serial device " +
                     pos.device + " cannot be opened: it is marked for one program's use alone, "
                     "but no program this user may look at has it open"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("another program has it open"), std::string::npos) << err;
}

// The kernel hands a closed pseudo-terminal's number to the next one made: a lane
// set to /dev/pts/N must not take that one, another program's terminal, for its POS.
TEST(PtyLaneName, ABarePtyNameIsNotFollowedToTheNextTerminalOfThatNumber) {
  TempDir dir;
  auto pos = std::make_unique<Pty>();
  const std::string name = pos->device;
  write_settings(dir.path, {"SerialDevice=" + name, "TransactionDirectory=" + dir.path + "/"});
  BridgeInBackground bridge(dir.path, {"--headless"});
  ASSERT_TRUE(bridge.wait_err("started", 20000)) << bridge.err();
  pos->write("RDY\r\n");
  ASSERT_EQ(pos->read_line(5000), "ICOK\r\n");

  pos.reset();  // the POS's program ends: both ends of its pseudo-terminal close
  ASSERT_TRUE(bridge.wait_err("is lost", 10000)) << bridge.err();

  // Other programs open terminals; none of them may be answered.
  std::vector<std::unique_ptr<Pty>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Pty>());
    EXPECT_NE(others.back()->device, name) << "the lane's terminal number is not given out again";
  }
  for (const auto& other : others) other->write("RDY\r\n");
  sleep_ms(2500);  // the lane looks for its port again once a second
  for (const auto& other : others) {
    EXPECT_EQ(other->drain(200, 1000), "") << other->device << " is not the lane's POS";
  }
  EXPECT_EQ(bridge.err().find("is back"), std::string::npos) << bridge.err();
  EXPECT_NE(bridge.err().find(name + " is a pseudo-terminal"), std::string::npos)
      << "the journal says how to name the POS: " << bridge.err();
}

}  // namespace
}  // namespace velmorad::testing
