// The service manager's side on Windows: nothing to tell, nothing that fails, and
// no crash dump of a process that holds card numbers.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "bridge/service.h"

namespace velmorad::bridge {
namespace {

TEST(ServiceWin32, NothingIsSentAndNoWatchdogIsEverDue) {
  Service service;
  service_open(service, 0);
  EXPECT_EQ(service.watchdog_interval_ms, -1);
  service_ready(service);
  service_status(service, "Received transaction request");
  service_watchdog_kick(service, 0);
  EXPECT_FALSE(service_watchdog_due(service, 1000000));
  EXPECT_EQ(service_watchdog_deadline(service), base::NO_DEADLINE);
  service_stopping(service);
}

std::wstring program_beside_this_one(const wchar_t* name) {
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring path = own;
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// A crash of a process kept out of dumps ends it with the exception's code, and
// nothing (Windows Error Reporting, a just-in-time debugger: under Wine winedbg,
// which prints the registers and the stack) is called to look at its memory.
TEST(ServiceWin32, ACrashEndsTheProcessWithNothingToLookAtItsMemory) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE from_output = nullptr;
  HANDLE output_write = nullptr;
  ASSERT_TRUE(CreatePipe(&from_output, &output_write, &inherited, 0));
  SetHandleInformation(from_output, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output_write;
  startup.hStdError = output_write;
  std::wstring command = L"\"" + program_beside_this_one(L"velmorad_crash_without_dump.exe") + L"\"";
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(output_write);
  ASSERT_TRUE(started) << "CreateProcess failed: " << GetLastError();
  std::string said;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(from_output, buffer, sizeof buffer, &got, nullptr) && got > 0) said.append(buffer, got);
  CloseHandle(from_output);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(said, "") << "something reported the crash";
}

}  // namespace
}  // namespace velmorad::bridge
