// Start-up failures of the real binary: the console messages and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "support/bridge_process.h"
#include "link/port.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

// How the settings file is laid out in the lane's directory.
enum SettingsKind {
  SETTINGS_NONE,         // no settings file at all
  SETTINGS_FILE,         // VELMORAD.SET with the lines
  SETTINGS_LOWER_CASE,   // velmorad.set, as copied from a DOS machine
  SETTINGS_FIFO,         // VELMORAD.SET is a FIFO nobody writes
  SETTINGS_ZERO_LINK,    // VELMORAD.SET links to /dev/zero
  SETTINGS_DIRECTORY,    // VELMORAD.SET is a directory
};

struct StartCase {
  const char* name;
  SettingsKind kind;
  std::vector<std::string> settings;
  std::string expected_err;  // the bridge's own text, on standard error
  std::string reason;        // found in the one line that follows it
};

class StartFailure : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailure, PrintsItsMessageAndReasonOnStandardErrorAndExitsOne) {
  TempDir dir;
  const StartCase& c = GetParam();
  std::vector<std::string> settings;
  for (std::string line : c.settings) {
    auto at = line.find("@DIR@");
    if (at != std::string::npos) line.replace(at, 5, dir.path);
    settings.push_back(line);
  }
  const std::string path = dir.file("VELMORAD.SET");
  switch (c.kind) {
    case SETTINGS_NONE:
      break;
    case SETTINGS_FILE:
      write_settings(dir.path, settings);
      break;
    case SETTINGS_LOWER_CASE:
      write_settings(dir.path, settings);
      ASSERT_EQ(rename(path.c_str(), dir.file("velmorad.set").c_str()), 0);
      break;
    case SETTINGS_FIFO:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case SETTINGS_ZERO_LINK:
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      break;
    case SETTINGS_DIRECTORY:
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
  }
  write_file(dir.file("plain-file"), "not a terminal");

  StartResult result = run_bridge_captured(dir.path, 20000);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "") << "standard output is the screen's";
  ASSERT_EQ(result.err.compare(0, c.expected_err.size(), c.expected_err), 0) << result.err;
  const std::string reason = result.err.substr(c.expected_err.size());
  EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << "one line: " << reason;
  EXPECT_EQ(reason.rfind("velmorad: ", 0), 0u) << "under the program's name: " << reason;
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
}

const char* const NO_SETTINGS = "FILE: VELMORAD.SET not found, caanot continue.\n";
const char* const MISSING_PORT = "Failed to open serial port\nError code -2, Invalid port\n";

INSTANTIATE_TEST_SUITE_P(
    Bridge, StartFailure,
    ::testing::Values(
        StartCase{"NoSettingsFile", SETTINGS_NONE, {}, NO_SETTINGS, "No such file or directory"},
        StartCase{"SettingsFifo", SETTINGS_FIFO, {}, NO_SETTINGS, "FIFO"},
        StartCase{"SettingsLinkToDevZero", SETTINGS_ZERO_LINK, {}, NO_SETTINGS, "/dev/zero"},
        StartCase{"SettingsDirectory", SETTINGS_DIRECTORY, {}, NO_SETTINGS, "directory"},
        StartCase{"ComZero", SETTINGS_FILE, {"SerialPort=COM0"},
                  "Error in port setup in file VELMORAD.SET\n", "SerialPort=COM0"},
        StartCase{"ComWithoutNumber", SETTINGS_FILE, {"SerialPort=COM"},
                  "Error in port setup in file VELMORAD.SET\n", "SerialPort=COM0"},
        StartCase{"MissingDevice", SETTINGS_FILE, {"SerialDevice=@DIR@/no-such-device"},
                  MISSING_PORT, "no-such-device cannot be opened: No such file or directory"},
        // Found without case: the failure is the device it names, not the file.
        StartCase{"LowerCaseSettingsFile", SETTINGS_LOWER_CASE,
                  {"SerialDevice=@DIR@/no-such-device"}, MISSING_PORT, "no-such-device"},
        StartCase{"DeviceIsNoTerminal", SETTINGS_FILE, {"SerialDevice=@DIR@/plain-file"},
                  MISSING_PORT, "plain-file cannot be opened"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST(BridgeStart, DeviceInUseIsReported) {
  TempDir dir;
  Pty pty;
  link::PosPort holder = link::port_open(0, pty.device);
  ASSERT_EQ(holder.status, 0);
  // Named by a link of its own, as a lane names its pseudo-terminal.
  const std::string lane = dir.file("pos-lane1");
  ASSERT_EQ(symlink(pty.device.c_str(), lane.c_str()), 0);
  write_settings(dir.path, {"SerialDevice=" + lane});

  StartResult result = run_bridge_captured(dir.path, 20000);
  EXPECT_EQ(result.out, "");
  // The test holds the port, and is named with its PID.
  const std::string self = read_file("/proc/self/comm");
  EXPECT_EQ(result.err, "Failed to open serial port\nError code -3, In use\nvelmorad: the serial device " +
                            lane + " cannot be opened: another program has it open: " +
                            self.substr(0, self.size() - 1) + " (pid " + std::to_string(getpid()) +
                            ")\n");
  EXPECT_EQ(result.status, 1);
  link::port_close(holder);
}

TEST(BridgeStart, WithoutTerminalSaysSoOnStandardErrorAndReleasesThePort) {
  TempDir dir;
  Pty pty;
  const std::string lane = dir.file("pos-lane1");
  ASSERT_EQ(symlink(pty.device.c_str(), lane.c_str()), 0);
  write_settings(dir.path, {"SerialDevice=" + lane});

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
