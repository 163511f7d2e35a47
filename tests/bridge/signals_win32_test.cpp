// The shutdown signals on Windows before any has come. A control event that
// arrives is tried end to end by tests/windows/shutdown_signal_test.sh.
#include <gtest/gtest.h>

#include <windows.h>

#include "bridge/signals.h"

namespace velmorad::bridge {
namespace {

// Before any signal: nothing recorded, the event not signalled, a short wait
// runs out and says so.
TEST(ShutdownSignalsWin32, NoneYetLeavesTheFlagAndTheEventClear) {
  ASSERT_TRUE(install_shutdown_signals());
  EXPECT_NE(shutdown_signal_handle(), -1);
  EXPECT_EQ(shutdown_signal_fd(), -1);
  EXPECT_FALSE(shutdown_requested());
  EXPECT_EQ(shutdown_signal_number(), 0);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(shutdown_signal_handle()), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(wait_for_shutdown_ms(1));
  remove_shutdown_signals();
}

}  // namespace
}  // namespace velmorad::bridge
