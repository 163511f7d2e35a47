// Exchange files the bridge cannot delete, under the real bridge: a transaction
// directory that turns read-only for the bridge's user, as a share remounted
// read-only or a permission changed by hand does, and later is writable again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/fault_bridge.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

constexpr const char* REQUEST =
    "\"SALE\",\"CLERK01\",\"RO\",\"4111111111111111\",\"1228\",\"12.34\"";

std::string screen_text(const FaultBridge& bridge) {
  std::string text;
  for (int row = 0; row < 25; ++row) text += bridge.screen.row(row) + "\n";
  return text;
}

// The directory belongs to the test; the bridge runs as an ordinary user, for whom
// a directory of mode 0555 refuses every delete (root would delete all the same).
class ReadOnlyDirectory : public FaultTest {
 protected:
  const std::string transactions = dir.file("tx");
  const std::string request_file = transactions + "/ICVER001.REQ";
  const std::string answer_file = transactions + "/ICVER001.ANS";

  void SetUp() override {
    ASSERT_EQ(mkdir(transactions.c_str(), 0777), 0);
    ASSERT_EQ(chmod(transactions.c_str(), 0777), 0);  // whatever the umask
  }
  void TearDown() override { chmod(transactions.c_str(), 0777); }

  FaultBridge& start(int timeout_seconds) {
    BridgeSetup setup;
    setup.timeout_seconds = timeout_seconds;
    setup.transactions = transactions;
    setup.launch.user = unprivileged_user();
    return start_bridge(setup);
  }
  void writable(bool yes) { ASSERT_EQ(chmod(transactions.c_str(), yes ? 0777 : 0555), 0); }

  // How long `path` stays after this moment, in ms, at most `limit_ms`.
  int64_t ms_until_gone(FaultBridge& bridge, const std::string& path, int limit_ms) {
    const int64_t start = now_ms();
    while (file_exists(path) && now_ms() - start < limit_ms) bridge.pump(20);
    return now_ms() - start;
  }
};

TEST_F(ReadOnlyDirectory, ATimedOutRequestIsWithdrawnOnceTheDirectoryIsWritableAgain) {
  FaultBridge& bridge = start(2);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;
  ASSERT_TRUE(send_request(REQUEST));
  ASSERT_TRUE(file_exists(request_file));

  writable(false);
  EXPECT_EQ(pos.read_line(10000), "TIMEOUT\r\n");
  ASSERT_TRUE(file_exists(request_file)) << "the bridge could not delete it";
  EXPECT_TRUE(bridge.wait_screen("Request could not be withdrawn - retrying", 5000))
      << screen_text(bridge);
  bridge.screen.forget_seen();
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "BUSY\r\n") << "the request is still there";
  EXPECT_TRUE(bridge.wait_screen("Request could not be withdrawn - retrying", 5000))
      << "the reply to RDY says why it is BUSY";

  writable(true);
  const int64_t took = ms_until_gone(bridge, request_file, 5000);
  EXPECT_FALSE(file_exists(request_file)) << "withdrawn as soon as it can be";
  EXPECT_LE(took, 2000);
  EXPECT_TRUE(bridge.wait_screen("Timed-out request withdrawn", 5000));
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "ICOK\r\n");
  EXPECT_EQ(pos.drain(300, 1000), "") << "TIMEOUT was not sent a second time";
  EXPECT_EQ(count_of(pos.received, "TIMEOUT"), 1u);
}

TEST_F(ReadOnlyDirectory, AnAnswerThatCannotBeDeletedIsRelayedOnceAndTheStatusLineSaysSo) {
  // The authorizer owns the directory and can write where the bridge cannot.
  if (geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "needs root to write where the bridge cannot";
    GTEST_SKIP() << "needs root to write where the bridge cannot";
  }
  FaultBridge& bridge = start(600);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;
  ASSERT_TRUE(send_request(REQUEST));

  writable(false);
  ASSERT_EQ(unlink(request_file.c_str()), 0);
  place_answer(transactions, "\"YSTUCK1\"\r\n");
  EXPECT_EQ(pos.read_line(10000), "\"YSTUCK1\"\n\r\n");
  EXPECT_TRUE(bridge.wait_screen("Answer file cannot be deleted - retrying", 5000))
      << screen_text(bridge);
  ASSERT_TRUE(file_exists(answer_file));
  bridge.screen.forget_seen();
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "BUSY\r\n");
  EXPECT_TRUE(bridge.wait_screen("Answer file cannot be deleted - retrying", 5000));
  EXPECT_EQ(pos.drain(1200, 3000), "") << "relayed once, not again while it stays";

  writable(true);
  EXPECT_LE(ms_until_gone(bridge, answer_file, 5000), 2000);
  EXPECT_FALSE(file_exists(answer_file));
  EXPECT_TRUE(bridge.wait_screen("Answer file deleted", 5000));
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(5000), "ICOK\r\n");
  EXPECT_EQ(count_of(pos.received, "YSTUCK1"), 1u);
}

}  // namespace
}  // namespace velmorad::testing
