#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/win32_calls.h"
#include "exchange/lane_lock.h"
#include "support/win32_support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Another bridge: the holder program beside this test program, with pipes to its
// standard input and output.
struct OtherBridge {
  PROCESS_INFORMATION process{};
  HANDLE to_input = nullptr;
  HANDLE from_output = nullptr;
  bool started = false;
};

std::wstring holder_program() {
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path = own;
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"velmorad_lane_lock_holder.exe";
}

bool start_other_bridge(OtherBridge& other, const std::string& directory) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE input_read = nullptr;
  HANDLE output_write = nullptr;
  if (!CreatePipe(&input_read, &other.to_input, &inherited, 0) ||
      !CreatePipe(&other.from_output, &output_write, &inherited, 0)) {
    return false;
  }
  SetHandleInformation(other.to_input, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(other.from_output, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read;
  startup.hStdOutput = output_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + holder_program() + L"\" \"" + base::wide_from_utf8(directory) + L"\"";
  other.started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &other.process) != 0;
  CloseHandle(input_read);
  CloseHandle(output_write);
  return other.started;
}

// The number of the result the other bridge printed, -1 when it printed none.
int other_bridge_result(OtherBridge& other) {
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(other.from_output, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
  return line.empty() ? -1 : std::stoi(line);
}

void end_other_bridge(OtherBridge& other, bool killed) {
  if (killed) {
    TerminateProcess(other.process.hProcess, 9);
  } else {
    DWORD written = 0;
    WriteFile(other.to_input, "x", 1, &written, nullptr);
  }
  WaitForSingleObject(other.process.hProcess, INFINITE);
}

void close_other_bridge(OtherBridge& other) {
  for (HANDLE h : {other.to_input, other.from_output, other.process.hProcess, other.process.hThread}) {
    if (h != nullptr) CloseHandle(h);
  }
}

// Taken again within 5 s: Windows drops a lock left by a process that ended
// as soon as it gets round to it, not at once.
LaneLockResult take_once_free(LaneLock& lock, const ExchangePaths& paths) {
  LaneLockResult result = LANE_LOCK_HELD;
  for (int i = 0; i < 500 && result == LANE_LOCK_HELD; ++i) {
    pid_t holder = 0;
    int error_number = 0;
    result = lane_lock_take(lock, paths, holder, error_number);
    if (result == LANE_LOCK_HELD) testing::sleep_ms(10);
  }
  return result;
}

// A second bridge on the same directory is refused and learns who holds it; once
// the holder has ended, by itself or killed, the lock is free again.
TEST(LaneLockWin32, ASecondBridgeIsRefusedUntilTheHolderEnds) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the holder is killed" : "the holder ends without letting go");
    TempDir dir;
    ExchangePaths paths;
    build_exchange_paths(paths, (dir.path + "/").c_str());
    OtherBridge other;
    ASSERT_TRUE(start_other_bridge(other, dir.path + "/")) << GetLastError();
    ASSERT_EQ(other_bridge_result(other), LANE_LOCK_TAKEN);

    LaneLock second;
    pid_t holder = 0;
    int error_number = 0;
    EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_HELD);
    EXPECT_EQ(holder, static_cast<pid_t>(other.process.dwProcessId));
    EXPECT_EQ(error_number, 0);
    EXPECT_EQ(second.link, -1);

    end_other_bridge(other, killed);
    EXPECT_EQ(take_once_free(second, paths), LANE_LOCK_TAKEN);
    EXPECT_EQ(read_file(lane_lock_path(paths)), std::to_string(GetCurrentProcessId()) + "\n");
    lane_lock_release(second);
    EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_TAKEN)
        << "a release lets go at once";
    lane_lock_release(second);
    close_other_bridge(other);
  }
}

// On a remote drive the lock is the same lock; its looks say where it is.
TEST(LaneLockWin32, ALockOnARemoteDriveRefusesASecondBridgeToo) {
  VELMORAD_NETWORK_DRIVE_OR_SKIP(drive);
  TempDir dir(drive);
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  OtherBridge other;
  ASSERT_TRUE(start_other_bridge(other, dir.path + "/")) << GetLastError();
  ASSERT_EQ(other_bridge_result(other), LANE_LOCK_TAKEN);
  LaneLock second;
  pid_t holder = 0;
  int error_number = 0;
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_HELD);
  EXPECT_EQ(holder, static_cast<pid_t>(other.process.dwProcessId));
  end_other_bridge(other, true);
  ASSERT_EQ(take_once_free(second, paths), LANE_LOCK_TAKEN);
  EXPECT_TRUE(second.looks.remote);
  lane_lock_release(second);
  close_other_bridge(other);
}

// Two takers in one process are two bridges all the same: the lock belongs to the
// file's handle, not to the process.
TEST(LaneLockWin32, ASecondTakerInTheSameProcessIsRefused) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  LaneLock first;
  LaneLock second;
  pid_t holder = 0;
  int error_number = 0;
  ASSERT_EQ(lane_lock_take(first, paths, holder, error_number), LANE_LOCK_TAKEN);
  EXPECT_FALSE(first.read_only);
  EXPECT_EQ(first.keeper, -1) << "no keeper process on Windows";
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_HELD);
  EXPECT_EQ(holder, static_cast<pid_t>(GetCurrentProcessId()));
  lane_lock_release(first);
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_TAKEN);
  lane_lock_release(second);
}

// The start-up looks come with the lock, made by the same thread.
TEST(LaneLockWin32, TheLooksAtTheDirectoryComeWithTheLock) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  LaneLock lock;
  pid_t holder = 0;
  int error_number = 0;
  ASSERT_EQ(lane_lock_take(lock, paths, holder, error_number), LANE_LOCK_TAKEN);
  EXPECT_TRUE(lock.looks.taken);
  EXPECT_TRUE(lock.looks.probe.writable) << lock.looks.probe.error_number;
  EXPECT_EQ(lock.looks.identity.error, 0);
  EXPECT_FALSE(lock.looks.remote);
  lane_lock_release(lock);
}

// A lock file this user may not write (read-only, as another user's run may
// leave it) locks all the same, opened for reading; what it holds stays.
TEST(LaneLockWin32, ALockFileThisUserMayNotWriteLocksAllTheSame) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  const std::string lock_file = lane_lock_path(paths);
  // The PID of a bridge that has ended: the holder program, run to its end.
  OtherBridge ended;
  ASSERT_TRUE(start_other_bridge(ended, dir.path + "/missing/"));
  end_other_bridge(ended, true);
  const std::string left = std::to_string(ended.process.dwProcessId) + "\n";
  close_other_bridge(ended);
  write_file(lock_file, left);
  ASSERT_TRUE(SetFileAttributesW(base::wide_from_utf8(lock_file).c_str(), FILE_ATTRIBUTE_READONLY));
  // Wine run by root writes read-only files all the same, as root does on Linux.
  const HANDLE writable = CreateFileW(base::wide_from_utf8(lock_file).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writable != INVALID_HANDLE_VALUE) {
    CloseHandle(writable);
    const char* why = "this user writes read-only files (Wine run as root): run the tests as another user";
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }

  LaneLock first;
  LaneLock second;
  pid_t holder = 0;
  int error_number = 0;
  ASSERT_EQ(lane_lock_take(first, paths, holder, error_number), LANE_LOCK_TAKEN) << error_number;
  EXPECT_TRUE(first.read_only);
  EXPECT_EQ(lane_lock_take(second, paths, holder, error_number), LANE_LOCK_HELD);
  EXPECT_EQ(holder, 0) << "the file names no bridge that runs";
  lane_lock_release(first);
  EXPECT_EQ(read_file(lock_file), left);
}

TEST(LaneLockWin32, AMissingDirectoryGivesNoLockAndTheReason) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/missing/").c_str());
  LaneLock lock;
  pid_t holder = 0;
  int error_number = 0;
  EXPECT_EQ(lane_lock_take(lock, paths, holder, error_number), LANE_LOCK_UNAVAILABLE);
  EXPECT_EQ(error_number, ENOENT);
  EXPECT_EQ(lock.link, -1);
}

}  // namespace
}  // namespace velmorad::exchange
