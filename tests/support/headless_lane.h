// A headless lane of the real bridge, as a service manager runs it: a
// pseudo-terminal as the POS, a temporary directory as the transaction directory,
// the test as the authorizer, and the journal on the bridge's standard error.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/support.h"

namespace velmorad::testing {

class HeadlessLaneTest : public ::testing::Test {
 protected:
  // The settings of the lane, with the authorizer's deadline in seconds.
  void write_lane_settings(int timeout_seconds) {
    write_settings(dir.path, {"SerialDevice=" + pos.device, "TransactionDirectory=" + dir.path + "/",
                              "TimeoutSeconds=" + std::to_string(timeout_seconds)});
  }

  // Starts the bridge headless and waits for its start line in the journal.
  void start_headless(const std::function<void()>& in_child = {}) {
    bridge = std::make_unique<BridgeInBackground>(dir.path, std::vector<std::string>{"--headless"},
                                                  in_child);
    ASSERT_TRUE(bridge->wait_err("started", 20000)) << bridge->err();
  }

  // RDY, then the request line: the request file is written.
  void send_request(const std::string& request) {
    pos.write("RDY\r\n");
    ASSERT_EQ(pos.read_line(5000), "ICOK\r\n");
    pos.write(request + "\r\n");
    ASSERT_EQ(pos.read_line(5000), "ICPROCESS\r\n");
  }

  TempDir dir;
  Pty pos;
  std::unique_ptr<BridgeInBackground> bridge;
};

}  // namespace velmorad::testing
