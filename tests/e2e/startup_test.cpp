// Start-up failures of the real binary: the console messages and the exit status.
#include <gtest/gtest.h>

#include "support/bridge_process.h"
#include "link/port.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

struct StartCase {
  const char* name;
  std::vector<std::string> settings;  // empty: no settings file at all
  std::string expected_out;
};

class StartFailure : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailure, PrintsItsMessageAndExitsOne) {
  TempDir dir;
  const StartCase& c = GetParam();
  std::vector<std::string> settings;
  for (std::string line : c.settings) {
    auto at = line.find("@DIR@");
    if (at != std::string::npos) line.replace(at, 5, dir.path);
    settings.push_back(line);
  }
  if (!settings.empty()) write_settings(dir.path, settings);
  write_file(dir.file("plain-file"), "not a terminal");

  StartResult result = run_bridge_captured(dir.path, 20000);
  EXPECT_EQ(result.out, c.expected_out);
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, StartFailure,
    ::testing::Values(
        StartCase{"NoSettingsFile", {}, "FILE: VELMORAD.SET not found, caanot continue.\n"},
        StartCase{"ComZero", {"SerialPort=COM0"}, "Error in port setup in file VELMORAD.SET\n"},
        StartCase{"ComWithoutNumber", {"SerialPort=COM"},
                  "Error in port setup in file VELMORAD.SET\n"},
        StartCase{"MissingDevice",
                  {"SerialDevice=@DIR@/no-such-device"},
                  "Failed to open serial port\nError code -2, Invalid port\n"},
        StartCase{"DeviceIsNoTerminal",
                  {"SerialDevice=@DIR@/plain-file"},
                  "Failed to open serial port\nError code -2, Invalid port\n"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST(BridgeStart, DeviceInUseIsReported) {
  TempDir dir;
  Pty pty;
  link::PosPort holder = link::port_open(0, pty.device);
  ASSERT_EQ(holder.status, 0);
  write_settings(dir.path, {"SerialDevice=" + pty.device});

  StartResult result = run_bridge_captured(dir.path, 20000);
  EXPECT_EQ(result.out, "Failed to open serial port\nError code -3, In use\n");
  EXPECT_EQ(result.status, 1);
  link::port_close(holder);
}

TEST(BridgeStart, WithoutTerminalSaysSoOnStandardErrorAndReleasesThePort) {
  TempDir dir;
  Pty pty;
  write_settings(dir.path, {"SerialDevice=" + pty.device});

  StartResult result = run_bridge_captured(dir.path, 20000);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  ASSERT_FALSE(result.err.empty());
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;

  // The port was closed again: another program can take it.
  link::PosPort next = link::port_open(0, pty.device);
  EXPECT_EQ(next.status, 0);
  link::port_close(next);
}

}  // namespace
}  // namespace velmorad::testing
