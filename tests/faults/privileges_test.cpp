// The bridge as an ordinary user runs it: a closed pipe must not end it, and the
// files it makes follow the user's umask so the authorizer's account can read them.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace velmorad::testing
