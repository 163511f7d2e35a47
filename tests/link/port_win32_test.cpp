// The Windows port layer without a COM port: names, failed opens and the answers
// that have no meaning on Windows. tests/windows/com_port_test.sh runs it against
// a real line under Wine. No test here opens COM1 to COM4: they may be the PC's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "link/port.h"

namespace velmorad::link {
namespace {

TEST(PortDevicePathWin32, NamedDeviceElseTheComNumberInTheDeviceNamespace) {
  struct Case {
    int16_t index;
    const char* serial_device;
    const char* expected;
  };
  const Case cases[] = {
      {0, nullptr, "\\\\.\\COM1"},
      {0, "", "\\\\.\\COM1"},
      {3, "", "\\\\.\\COM4"},
      {9, nullptr, "\\\\.\\COM10"},
      {34, nullptr, "\\\\.\\COM35"},
      {0, "\\\\.\\COM12", "\\\\.\\COM12"},
      {5, "COM2", "COM2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_device_path(c.index, c.serial_device), c.expected) << c.index;
  }
}

// A file of the test's own, removed at the end.
struct TempFile {
  std::string path;
  TempFile() {
    char directory[MAX_PATH] = {};
    char name[MAX_PATH] = {};
    if (GetTempPathA(MAX_PATH, directory) > 0 && GetTempFileNameA(directory, "vel", 0, name) != 0) {
      path = name;
    }
  }
  ~TempFile() {
    if (!path.empty()) DeleteFileA(path.c_str());
  }
};

TEST(PortOpenWin32, FailuresGiveTheirCodesAndLeaveNothingOpen) {
  TempFile file;
  ASSERT_FALSE(file.path.empty());
  struct Case {
    const char* name;
    int16_t index;
    std::string device;
    int16_t status;
    DWORD error;  // 0: any
  };
  const Case cases[] = {
      {"a COM number the machine does not have", 34, "\\\\.\\COM35", PORT_INVALID, 0},
      {"a file that is no port", 0, file.path, PORT_INVALID, ERROR_BAD_DEVICE},
      {"a character device that is no port", 0, "NUL", PORT_INVALID, ERROR_BAD_DEVICE},
      {"no device named", 0, "", PORT_INVALID, ERROR_FILE_NOT_FOUND},
      {"index below COM1", -1, "\\\\.\\COM35", PORT_INVALID, ERROR_BAD_UNIT},
      {"index above COM35", 35, "\\\\.\\COM36", PORT_INVALID, ERROR_BAD_UNIT},
  };
  for (const Case& c : cases) {
    PosPort port = port_open(c.index, c.device);
    EXPECT_EQ(port.status, c.status) << c.name;
    EXPECT_NE(port.open_errno, 0) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(static_cast<DWORD>(port.open_errno), c.error) << c.name;
    }
    EXPECT_FALSE(port_usable(port)) << c.name;
    EXPECT_EQ(port_wait_handle(port), PORT_NO_HANDLE) << c.name;
    EXPECT_EQ(port_write_wait_handle(port), PORT_NO_HANDLE) << c.name;
    EXPECT_EQ(port_write_begin(port, "ICOK", 0), c.status) << c.name;
    EXPECT_FALSE(port_write_pending(port)) << c.name;
    port_receive(port, 0);
    EXPECT_EQ(port_take_line(port, 0), PORT_LINE_LOST) << c.name;
    EXPECT_EQ(port_set_dtr(port, 0), c.status) << c.name;
    EXPECT_EQ(port_close(port), PORT_SUCCESS) << c.name;
    EXPECT_EQ(port_close(port), PORT_SUCCESS) << c.name << ": a second close is harmless";
  }
  // The file is no longer held: nothing of the failed open stayed open.
  EXPECT_TRUE(DeleteFileA(file.path.c_str())) << GetLastError();
}

TEST(PortOpenWin32, TheReasonIsTheSystemsOwnWords) {
  PosPort port = port_open(34, "\\\\.\\COM35");
  ASSERT_EQ(port.status, PORT_INVALID);
  const std::string text = port_open_error_text(port);
  const std::string number = "(Windows error " + std::to_string(port.open_errno) + ")";
  ASSERT_GE(text.size(), number.size() + 2) << text;
  EXPECT_EQ(text.substr(text.size() - number.size()), number) << text;
  const std::string words = text.substr(0, text.size() - number.size() - 1);
  EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(words.back(), '.') << "the sentence the text goes into has its own end: " << text;

  PosPort unknown;
  unknown.open_errno = 0x7ffffff0;  // no such error
  EXPECT_NE(port_open_error_text(unknown).find("(Windows error 2147483632)"), std::string::npos)
      << port_open_error_text(unknown);
}

TEST(PortOpenWin32, ReopenOfAPortThatCannotOpenStaysLost) {
  PosPort port = port_open(34, "\\\\.\\COM35");
  EXPECT_FALSE(port_reopen(port));
  EXPECT_TRUE(port.lost);
  EXPECT_EQ(port.status, PORT_LOST);
  EXPECT_EQ(port_write_begin(port, "ICOK", 0), PORT_LOST);
  EXPECT_EQ(port_take_line(port, 0), PORT_LINE_LOST);
}

// What a POSIX port layer knows of terminals and their holders has no meaning for
// a COM port.
TEST(PortWin32, NoHoldersHintsOrPseudoTerminals) {
  EXPECT_TRUE(port_holders("\\\\.\\COM1").empty());
  EXPECT_EQ(port_access_hint("\\\\.\\COM1"), "");
  PosPort port;
  port.device = "\\\\.\\COM1";
  EXPECT_FALSE(port_bare_pseudo_terminal(port));
}

}  // namespace
}  // namespace velmorad::link
