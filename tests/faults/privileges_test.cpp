// The bridge as an ordinary user runs it: a closed pipe must not end it, and the
// files it makes follow the user's umask so the authorizer's account can read them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/fault_bridge.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

bool signal_ignored(FaultBridge& bridge, int signal_number) {
  const std::string mask = bridge.proc_status("SigIgn");  // hexadecimal, bit n-1 for signal n
  if (mask.empty()) return false;
  const unsigned long long bits = std::strtoull(mask.c_str(), nullptr, 16);
  return (bits >> (signal_number - 1)) & 1ULL;
}

using Privileges = FaultTest;

TEST_F(Privileges, TheBridgeIgnoresSigpipeAndSigxfsz) {
  BridgeSetup setup;
  setup.timeout_seconds = 0;
  FaultBridge& bridge = start_bridge(setup);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;
  EXPECT_TRUE(signal_ignored(bridge, SIGPIPE));
  EXPECT_TRUE(signal_ignored(bridge, SIGXFSZ));
  EXPECT_FALSE(signal_ignored(bridge, SIGTERM)) << "SIGTERM still ends it cleanly";
}

struct UmaskCase {
  int umask_value;
  mode_t expected_mode;
};

class RequestFileMode : public ::testing::TestWithParam<UmaskCase>, public FaultRig {};

TEST_P(RequestFileMode, FollowsTheUmask) {
  BridgeSetup setup;
  setup.launch.umask_value = GetParam().umask_value;
  FaultBridge& bridge = start_bridge(setup);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  ASSERT_TRUE(send_request("\"SALE\",\"C\""));
  struct stat st {};
  ASSERT_EQ(stat(dir.file("ICVER001.REQ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam().expected_mode);
  EXPECT_EQ(st.st_uid, geteuid());
}

INSTANTIATE_TEST_SUITE_P(Umasks, RequestFileMode,
                         ::testing::Values(UmaskCase{022, 0640}, UmaskCase{027, 0640},
                                           UmaskCase{077, 0600}, UmaskCase{002, 0660}));

// A bridge run once as root leaves its lock file 0640 root's, in the group of the
// service user's setgid directory; bridges run as the service user on that
// directory afterwards must still keep each other off it.
TEST(LockLeftByRoot, StillKeepsASecondBridgeOfTheServiceUserOff) {
  if (geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI runs the suite as root";
    GTEST_SKIP() << "needs root to leave a lock file that another user may not write";
  }
  TempDir shared;
  const int service_user = unprivileged_user();
  ASSERT_EQ(chown(shared.path.c_str(), 0, static_cast<gid_t>(service_user)), 0);
  ASSERT_EQ(chmod(shared.path.c_str(), 02770), 0);
  BridgeSetup setup;
  setup.transactions = shared.path;
  setup.launch.umask_value = 027;
  {
    FaultRig as_root;
    FaultBridge& bridge = as_root.start_bridge(setup);
    ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;
    kill(bridge.pid, SIGTERM);
    ASSERT_EQ(bridge.wait_exit(10000), 0);
  }
  const std::string lock_file = shared.file(LANE_LOCK_NAME);
  struct stat st {};
  ASSERT_EQ(stat(lock_file.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_gid, static_cast<gid_t>(service_user));
  ASSERT_EQ(st.st_mode & 07777, 0640u);

  setup.launch.user = service_user;
  setup.launch.umask_value = 007;
  FaultRig first_lane;
  FaultRig second_lane;
  FaultBridge& first = first_lane.start_bridge(setup);
  ASSERT_TRUE(first.wait_screen("TARNEL", 20000)) << first.output;
  FaultBridge& second = second_lane.start_bridge(setup);
  EXPECT_EQ(second.wait_exit(10000), 1) << second.output;
  EXPECT_NE(second.output.find("another bridge serves the transaction directory " + shared.path),
            std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find(lock_file), std::string::npos) << "names the lock file";
  EXPECT_TRUE(second_lane.pos.drain(300, 1000).empty()) << "the second lane never answers its POS";

  EXPECT_TRUE(first_lane.send_request("\"SALE\",\"C\""));
  EXPECT_EQ(read_file(shared.file("ICVER001.REQ")), "\"SALE\",\"C\"");
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace velmorad::testing
