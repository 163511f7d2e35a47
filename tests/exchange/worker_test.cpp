#include "exchange/worker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "base/clock.h"
#include "exchange/paths.h"
#include "support/support.h"
#include "support/worker_stall.h"

namespace velmorad::exchange {
namespace {

// Only a guard against a hang: a working worker answers long before.
constexpr int GIVE_UP_MS = 10000;

struct Started {
  testing::TempDir dir;
  ExchangePaths paths;
  ExchangeWorker worker;
  explicit Started(JobHook hook = {}) {
    build_exchange_paths(paths, (dir.path + "/").c_str());
    EXPECT_EQ(worker_start(worker, paths, 0640, std::move(hook)), 0);
  }
  ~Started() { worker_stop(worker); }
  void put(const std::string& name, const std::string& bytes = "x") const {
    testing::write_file(dir.file(name), bytes);
  }
};

// Waits as the loop does: in poll on the eventfd, then takes the result.
bool wait_result(ExchangeWorker& worker, JobResult& result, int timeout_ms = GIVE_UP_MS) {
  int64_t give_up = base::ms_clock() + timeout_ms;
  for (;;) {
    if (worker_take(worker, result)) return true;
    int64_t left = give_up - base::ms_clock();
    if (left <= 0) return false;
    pollfd fd{worker_fd(worker), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

using Stall = testing::WorkerStall;

TEST(ExchangeWorker, RunsEachKindOfJob) {
  Started s;
  s.put("icver001.hld");
  s.put("ICVER001.ANS", "\"YOK\"\r\n");

  ASSERT_NE(worker_submit(s.worker, JOB_LISTING), 0u);
  JobResult result;
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.kind, JOB_LISTING);
  EXPECT_EQ(result.listing_error, 0);
  EXPECT_EQ(result.listing_names, 2u);

  uint64_t id = worker_submit(s.worker, JOB_BUSY);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.id, id);
  EXPECT_TRUE(result.busy.busy);
  EXPECT_FALSE(result.busy.listed);  // the listing just made serves

  worker_submit(s.worker, JOB_ANSWER);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.answer.state, SEEN_COMPLETE);
  EXPECT_EQ(std::string(result.answer.line), "\"YOK\"\n");

  worker_submit(s.worker, JOB_DELETE, FILE_ANSWER | FILE_HOLD);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_TRUE(delete_report_clean(result.deleted));
  EXPECT_TRUE(testing::list_directory(s.dir.path).empty());

  const std::string line = "\"C\",\"4111111111111111\"";
  worker_submit_request(s.worker, line.data(), line.size());
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.kind, JOB_REQUEST);
  EXPECT_EQ(result.request.error, 0) << result.request.step;
  EXPECT_EQ(testing::read_file(s.dir.file("ICVER001.REQ")), line);

  worker_submit(s.worker, JOB_FILE, FILE_REQUEST);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_TRUE(result.file.present);

  worker_submit(s.worker, JOB_IDENTITY);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.identity.error, 0);
  EXPECT_TRUE(file_system_reports_changes(result.identity.fs_type));
}

TEST(ExchangeWorker, OneJobOfAKindUntilItsResultIsTaken) {
  Stall stall(JOB_BUSY);
  Started s(stall.hook());
  uint64_t first = worker_submit(s.worker, JOB_BUSY);
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(worker_busy(s.worker, JOB_BUSY));
  EXPECT_GE(worker_waiting_since(s.worker, JOB_BUSY), 0);
  EXPECT_EQ(worker_submit(s.worker, JOB_BUSY), 0u);
  EXPECT_FALSE(worker_busy(s.worker, JOB_ANSWER));
  EXPECT_EQ(worker_waiting_since(s.worker, JOB_ANSWER), -1);
  stall.release();
  JobResult result;
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.id, first);
  EXPECT_FALSE(worker_busy(s.worker, JOB_BUSY));
  EXPECT_GT(worker_submit(s.worker, JOB_BUSY), first);
}

TEST(ExchangeWorker, AStuckJobNeverHoldsTheSubmitterUp) {
  Stall stall(JOB_BUSY);
  Started s(stall.hook());
  worker_submit(s.worker, JOB_BUSY);
  // While the worker hangs, every call of the loop's side returns at once.
  for (JobKind kind : {JOB_ANSWER, JOB_LISTING, JOB_IDENTITY}) EXPECT_NE(worker_submit(s.worker, kind), 0u);
  const std::string line = "\"A\"";
  EXPECT_NE(worker_submit_request(s.worker, line.data(), line.size()), 0u);
  JobResult result;
  // Listings go their own way ...
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.kind, JOB_LISTING);
  // ... the rest waits behind the stuck look.
  EXPECT_FALSE(wait_result(s.worker, result, 100));
  EXPECT_TRUE(worker_busy(s.worker, JOB_BUSY));
  EXPECT_EQ(stall.stalled.load(), 1);

  // The share answers again: everything queued comes through, in order.
  stall.release();
  std::vector<JobKind> kinds;
  while (kinds.size() < 4 && wait_result(s.worker, result)) kinds.push_back(result.kind);
  EXPECT_EQ(kinds, (std::vector<JobKind>{JOB_BUSY, JOB_ANSWER, JOB_IDENTITY, JOB_REQUEST}));
  EXPECT_EQ(testing::read_file(s.dir.file("ICVER001.REQ")), line);
}

TEST(ExchangeWorker, ASlowListingNeverDelaysALook) {
  Stall stall(JOB_LISTING);
  Started s(stall.hook());
  JobResult result;
  worker_submit(s.worker, JOB_BUSY);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_TRUE(result.busy.listed);  // the first look has no listing to go by
  s.put("ICVER001.HLD");
  worker_submit(s.worker, JOB_LISTING);
  while (stall.stalled.load() == 0) testing::sleep_ms(1);
  // Even a look that asks for a listing made now does not make a second one.
  worker_submit(s.worker, JOB_BUSY, 0, 0);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.kind, JOB_BUSY);
  EXPECT_FALSE(result.busy.listed);
  EXPECT_TRUE(result.busy.busy);
  EXPECT_TRUE(worker_busy(s.worker, JOB_LISTING));
  stall.release();
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_EQ(result.kind, JOB_LISTING);
}

TEST(ExchangeWorker, TheTimeOutsDeletionSeesTheNamesThereNow) {
  Started s;
  worker_submit(s.worker, JOB_LISTING);
  JobResult result;
  ASSERT_TRUE(wait_result(s.worker, result));
  s.put("icver001.req");  // after the listing
  worker_submit(s.worker, JOB_DELETE, FILE_REQUEST, 0);
  ASSERT_TRUE(wait_result(s.worker, result));
  EXPECT_TRUE(delete_report_clean(result.deleted));
  EXPECT_TRUE(testing::list_directory(s.dir.path).empty());
}

TEST(ExchangeWorker, StoppingDoesNotWaitForAStuckJob) {
  Stall stall(JOB_ANSWER);
  Started s(stall.hook());
  worker_submit(s.worker, JOB_ANSWER);
  const std::string line = "\"never written\"";
  worker_submit_request(s.worker, line.data(), line.size());
  while (stall.stalled.load() == 0) testing::sleep_ms(1);
  EXPECT_FALSE(worker_stop(s.worker, 50));  // left to end on its own
  EXPECT_EQ(worker_fd(s.worker), -1);
  EXPECT_EQ(worker_submit(s.worker, JOB_BUSY), 0u);
  stall.release();  // the detached thread finishes its job and ends
  while (stall.resumed.load() == 0) testing::sleep_ms(1);
  // The queued request was dropped, never written.
  EXPECT_TRUE(testing::list_directory(s.dir.path).empty());
}

TEST(ExchangeWorker, StoppingAnIdleWorkerJoinsIt) {
  Started s;
  EXPECT_TRUE(worker_stop(s.worker));
  EXPECT_TRUE(worker_stop(s.worker));  // twice is harmless
  EXPECT_EQ(worker_start(s.worker, s.paths, 0600), 0);  // and it can start again
}

TEST(ExchangeWorker, ARequestLineTooLongIsRefused) {
  Started s;
  const std::string line(JOB_LINE_CAPACITY, 'x');
  EXPECT_EQ(worker_submit_request(s.worker, line.data(), line.size()), 0u);
  EXPECT_FALSE(worker_busy(s.worker, JOB_REQUEST));
}

}  // namespace
}  // namespace velmorad::exchange
