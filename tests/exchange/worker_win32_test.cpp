// The worker on Windows: its thread's results come by its event, which stays set
// while any wait and is reset once they are taken, and a job stuck on a drive
// that does not answer holds neither the others' kinds nor the stop.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/worker.h"
#include "support/win32_support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;

// Only a guard against a hang: results come long before.
constexpr DWORD GIVE_UP_MS = 10000;

HANDLE results_event(const ExchangeWorker& worker) { return LongToHandle(worker_fd(worker)); }

bool signalled(const ExchangeWorker& worker) {
  return WaitForSingleObject(results_event(worker), 0) == WAIT_OBJECT_0;
}

// Waits on the event until `count` results have been taken.
std::vector<JobResult> take(ExchangeWorker& worker, std::size_t count) {
  std::vector<JobResult> results;
  while (results.size() < count &&
         WaitForSingleObject(results_event(worker), GIVE_UP_MS) == WAIT_OBJECT_0) {
    worker_take_all(worker, results);
  }
  return results;
}

// Holds every job of one kind until opened: a drive that stopped answering.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  bool entered = false;  // a job is held at the gate
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex);
    opened_cv.wait_for(lock, std::chrono::milliseconds(GIVE_UP_MS), [&] { return entered; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
};

TEST(WorkerWin32, ResultsComeByTheEventWhichIsResetOnceTheyAreTaken) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  testing::write_file(dir.path + "/ICVER001.REQ", "\"SALE\"");
  ExchangeWorker worker;
  ASSERT_EQ(worker_start(worker, paths, 0600), 0);
  ASSERT_NE(worker_fd(worker), -1);
  EXPECT_FALSE(worker_has_jobs(worker));

  const uint64_t listing = worker_submit(worker, JOB_LISTING);
  const uint64_t busy = worker_submit(worker, JOB_BUSY);
  ASSERT_NE(listing, 0u);
  ASSERT_NE(busy, 0u);
  EXPECT_EQ(worker_submit(worker, JOB_BUSY), 0u) << "one of a kind outstanding at most";
  EXPECT_TRUE(worker_busy(worker, JOB_BUSY));
  EXPECT_GE(worker_waiting_since(worker, JOB_BUSY), 0);

  const std::vector<JobResult> results = take(worker, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, listing);
  EXPECT_EQ(results[0].listing_error, 0);
  EXPECT_EQ(results[0].listing_names, 1u);
  EXPECT_EQ(results[1].id, busy);
  EXPECT_EQ(results[1].busy.error, 0);
  EXPECT_TRUE(results[1].busy.busy);
  EXPECT_FALSE(signalled(worker));
  EXPECT_FALSE(worker_has_jobs(worker));
  EXPECT_EQ(worker_waiting_since(worker, JOB_BUSY), -1);
  EXPECT_FALSE(worker_lost(worker));
  EXPECT_TRUE(worker_stop(worker));
  EXPECT_EQ(worker_fd(worker), -1);
  EXPECT_EQ(worker_submit(worker, JOB_BUSY), 0u);
}

TEST(WorkerWin32, AJobThatDoesNotComeBackIsLeftBehindByTheStop) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  auto gate = std::make_shared<Gate>();
  ExchangeWorker worker;
  ASSERT_EQ(worker_start(worker, paths, 0600, [gate](JobKind kind) {
              if (kind != JOB_ANSWER) return;
              std::unique_lock<std::mutex> lock(gate->mutex);
              gate->entered = true;
              gate->opened_cv.notify_all();
              gate->opened_cv.wait(lock, [&] { return gate->opened; });
            }),
            0);
  ASSERT_NE(worker_submit(worker, JOB_ANSWER), 0u);
  ASSERT_NE(worker_submit(worker, JOB_LISTING), 0u);
  EXPECT_FALSE(signalled(worker));
  EXPECT_TRUE(worker_busy(worker, JOB_ANSWER));
  EXPECT_TRUE(worker_busy(worker, JOB_LISTING));
  gate->wait_entered();

  // Stuck: the stop gives up on it and drops the listing queued behind it.
  EXPECT_FALSE(worker_stop(worker, 50));
  EXPECT_EQ(worker_fd(worker), -1);
  EXPECT_FALSE(worker_has_jobs(worker));
  // The drive answers at last: the thread left behind ends without a taker.
  gate->open();

  ASSERT_EQ(worker_start(worker, paths, 0600), 0);
  ASSERT_NE(worker_submit(worker, JOB_ANSWER), 0u);
  const std::vector<JobResult> results = take(worker, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].answer.state, SEEN_NONE);
  EXPECT_TRUE(worker_stop(worker));
}

}  // namespace
}  // namespace velmorad::exchange
