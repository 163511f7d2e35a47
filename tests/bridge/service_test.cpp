#include "bridge/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/notify_socket.h"
#include "support/support.h"

namespace velmorad::bridge {
namespace {

using testing::NotifySocket;
using testing::TempDir;

// A build without the library skips these tests, but fails them under CI, where a skip could pass
// unnoticed. FAIL and GTEST_SKIP leave only this function, so a caller has to check for both and
// return itself.
void need_libsystemd() {
#ifndef VELMORAD_HAVE_SYSTEMD
  if (std::getenv("CI") != nullptr) FAIL() << "built without libsystemd";
  GTEST_SKIP() << "built without libsystemd";
#endif
}

TEST(Service, ReadyStatusAndWatchdogReachTheManager) {
  need_libsystemd();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
  TempDir dir;
  NotifySocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.bound);
  // 4000000 microseconds are 4000 ms, and the interval is half of that: 2000.
  setenv("WATCHDOG_USEC", "4000000", 1);
  unsetenv("WATCHDOG_PID");

  Service service;
  service_open(service, 1000);
  EXPECT_EQ(service.watchdog_interval_ms, 2000);
  EXPECT_TRUE(service_watchdog_due(service, 1000));

  service_ready(service);
  EXPECT_EQ(manager.next(), "READY=1");
  service_status(service, "TARNEL Initialized, waiting for transaction");
  EXPECT_EQ(manager.next(), "STATUS=TARNEL Initialized, waiting for transaction");
  // The same text again is not sent again; a new one is, masked like the journal.
  service_status(service, "TARNEL Initialized, waiting for transaction");
  service_status(service, "Request for 4111111111111111");
  // A repeated text sent after all would be first in the queue and be read here, so this line
  // checks both rules.
  EXPECT_EQ(manager.next(), "STATUS=Request for ************1111");

  service_watchdog_kick(service, 1000);
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  // The kick at 1000 plus the interval of 2000; the deadline itself already counts as due.
  EXPECT_EQ(service_watchdog_deadline(service), 3000);
  EXPECT_FALSE(service_watchdog_due(service, 2999));
  EXPECT_TRUE(service_watchdog_due(service, 3000));

  service_stopping(service);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  // Silence takes the whole wait to prove, hence the short one.
  EXPECT_EQ(manager.next(100), "");
  unsetenv("WATCHDOG_USEC");
}

TEST(Service, WatchdogOnlyWhereTheUnitSetsOneForThisProcess) {
  need_libsystemd();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
  struct {
    const char* usec;
    const char* pid;  // nullptr: unset; "self": this process
    int64_t interval;
  } const cases[] = {
      {nullptr, nullptr, -1},      {"20000000", nullptr, 10000},
      {"20000000", "self", 10000}, {"20000000", "1", -1},  // meant for another process
      {"0", nullptr, -1},          {"garbage", nullptr, -1},
  };
  // The cases share one environment, so each sets or clears both variables; a value left over
  // would decide the next case.
  for (const auto& c : cases) {
    if (c.usec != nullptr)
      setenv("WATCHDOG_USEC", c.usec, 1);
    else
      unsetenv("WATCHDOG_USEC");
    if (c.pid == nullptr)
      unsetenv("WATCHDOG_PID");
    else
      setenv("WATCHDOG_PID",
             std::string(c.pid) == "self" ? std::to_string(getpid()).c_str() : c.pid, 1);
    Service service;
    service_open(service, 0);
    EXPECT_EQ(service.watchdog_interval_ms, c.interval) << (c.usec ? c.usec : "unset");
    EXPECT_EQ(service_watchdog_deadline(service), c.interval < 0 ? -1 : 0);
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

TEST(Service, WithoutAManagerNothingIsSentAndNothingFails) {
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  Service service;
  service_open(service, 0);
  EXPECT_EQ(service.watchdog_interval_ms, -1);
  // -1 means no watchdog and is not a time, so even a late clock is not past it.
  EXPECT_FALSE(service_watchdog_due(service, 1000000));
  service_ready(service);
  service_status(service, "x");
  service_watchdog_kick(service, 0);
  EXPECT_EQ(service_watchdog_deadline(service), -1);
}

TEST(Service, TheProcessKeepsOutOfCoreDumps) {
  // A child takes the change, because a hard limit lowered to 0 cannot be raised again without
  // privilege and would stay with the tests that follow. Each failed step has its own exit status,
  // and _exit keeps the child out of the parent's cleanup and buffered output.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (prctl(PR_GET_DUMPABLE) != 1) _exit(3);  // a fresh process may dump
    if (!keep_out_of_core_dumps()) _exit(4);
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(5);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) _exit(6);
    // Not dumpable, /proc gives the process's files to root: no other user reads
    // its memory through them either.
    struct stat st {};
    if (stat("/proc/self/mem", &st) != 0 || st.st_uid != 0) _exit(7);
    _exit(0);
  }
  EXPECT_EQ(testing::wait_child_or_kill(child, 10000), 0) << "the child's exit status";
}

}  // namespace
}  // namespace velmorad::bridge
