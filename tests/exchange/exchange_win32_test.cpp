#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "exchange/exchange.h"
#include "support/win32_support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;

// Only a guard against a hang: the changes come long before.
constexpr int64_t GIVE_UP_MS = 10000;

// An exchange opened on a folder the way the bridge opens one.
struct Opened {
  ExchangePaths paths;
  Exchange exchange;
  explicit Opened(const std::string& directory) {
    build_exchange_paths(paths, (directory + "/").c_str());
    EXPECT_EQ(exchange_start(exchange, paths), 0);
    exchange_open(exchange, paths, false, base::ms_clock());
  }
  ~Opened() { exchange_close(exchange); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

const ExchangeResult* first(const std::vector<ExchangeResult>& results, ResultKind kind) {
  for (const ExchangeResult& result : results) {
    if (result.kind == kind) return &result;
  }
  return nullptr;
}

// Waits, as the loop does, on the view's handle and the worker's results event
// (whichever the exchange gives), then reads the news of those signalled.
void wait_for_news(Exchange& exchange) {
  HANDLE handles[2];
  bool is_view[2] = {};
  DWORD count = 0;
  const intptr_t view = view_wait_handle(exchange.view);
  if (view != -1) {
    is_view[count] = true;
    handles[count++] = reinterpret_cast<HANDLE>(view);
  }
  const int worker = exchange_worker_fd(exchange);
  if (worker != -1) handles[count++] = LongToHandle(worker);
  if (count == 0) {
    Sleep(100);
    return;
  }
  WaitForMultipleObjects(count, handles, FALSE, 100);
  bool view_news = false;
  bool worker_news = false;
  for (DWORD i = 0; i < count; ++i) {
    if (WaitForSingleObject(handles[i], 0) != WAIT_OBJECT_0) continue;
    (is_view[i] ? view_news : worker_news) = true;
  }
  exchange_take_news(exchange, view_news, worker_news);
}

// Takes results as the loop's passes do until one of `kind` is among them: a wait
// for news, the news read and the worker's results acted on, the pass's looks
// made.
std::vector<ExchangeResult> results_until(Exchange& exchange, ResultKind kind) {
  std::vector<ExchangeResult> results;
  const int64_t give_up = base::ms_clock() + GIVE_UP_MS;
  for (;;) {
    exchange_take_results(exchange, results);
    if (first(results, kind) || base::ms_clock() >= give_up) return results;
    wait_for_news(exchange);
    while (exchange_act_on_one(exchange, base::ms_clock())) {
    }
    exchange_pass_looks(exchange, true, base::ms_clock());
    exchange_after_pass(exchange);
  }
}

// The authorizer takes the request written in `dir` and answers: the answer comes
// whole, and its deletion is clean.
void answer_comes_and_goes(Opened& o, const TempDir& dir) {
  ASSERT_TRUE(testing::run_exchange_writer("remove", dir.path + "/ICVER001.REQ"));
  ASSERT_TRUE(testing::run_exchange_writer("move", dir.path + "/ICVER001.ANS", "\"YAPPROVED 317055\"\r\n"));
  std::vector<ExchangeResult> results = results_until(o.exchange, RESULT_ANSWER);
  const ExchangeResult* answer = first(results, RESULT_ANSWER);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->answer_state, ANSWER_COMPLETE);
  EXPECT_EQ(std::string(answer->answer.line, answer->answer.length), "\"YAPPROVED 317055\"\n");

  exchange_delete(o.exchange, DELETING_ANSWER);
  results = results_until(o.exchange, RESULT_DELETED);
  const ExchangeResult* deleted = first(results, RESULT_DELETED);
  ASSERT_NE(deleted, nullptr);
  EXPECT_TRUE(deleted->clean);
  EXPECT_FALSE(testing::file_exists(dir.path + "/ICVER001.ANS"));
}

// One transaction's files on a local drive, with the authorizer's part played by
// another process: all of it the view's way, without a share process.
TEST(ExchangeWin32, ATransactionOnALocalDriveGoesTheViewsWay) {
  TempDir dir;
  Opened o(dir.path);
  EXPECT_EQ(o.exchange.kind, EXCHANGE_LOCAL);
  EXPECT_FALSE(o.exchange.remote);

  exchange_check_busy(o.exchange, base::ms_clock());
  std::vector<ExchangeResult> results = results_until(o.exchange, RESULT_BUSY);
  ASSERT_NE(first(results, RESULT_BUSY), nullptr);
  EXPECT_EQ(first(results, RESULT_BUSY)->busy, LOOKED_FREE);

  const char line[] = "\"SALE\",\"CLERK1\",\"4111111111111111\",\"1230\",\"5592\"";
  exchange_write_request(o.exchange, line, std::strlen(line));
  results = results_until(o.exchange, RESULT_REQUEST);
  ASSERT_NE(first(results, RESULT_REQUEST), nullptr);
  EXPECT_EQ(first(results, RESULT_REQUEST)->error, 0);
  EXPECT_EQ(testing::read_file(dir.path + "/ICVER001.REQ"), line);

  // The request's own event comes a moment after the rename: taken before the look.
  const int64_t give_up = base::ms_clock() + GIVE_UP_MS;
  while (!view_file(o.exchange.view, FILE_REQUEST).present && base::ms_clock() < give_up) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(view_wait_handle(o.exchange.view)), 100);
    exchange_take_news(o.exchange, true, false);
  }
  exchange_check_busy(o.exchange, base::ms_clock());
  results = results_until(o.exchange, RESULT_BUSY);
  ASSERT_NE(first(results, RESULT_BUSY), nullptr);
  EXPECT_EQ(first(results, RESULT_BUSY)->busy, LOOKED_BUSY);

  // The authorizer takes the request and answers.
  ASSERT_NO_FATAL_FAILURE(answer_comes_and_goes(o, dir));

  // At once, whether the deletion's event has come or not.
  exchange_check_busy(o.exchange, base::ms_clock());
  results = results_until(o.exchange, RESULT_BUSY);
  ASSERT_NE(first(results, RESULT_BUSY), nullptr);
  EXPECT_EQ(first(results, RESULT_BUSY)->busy, LOOKED_FREE);
}

// A network drive is a share's: no view there, the share's way, its looks made
// by the worker's thread and their results taken by waiting on its event.
TEST(ExchangeWin32, ATransactionOnANetworkDriveGoesTheWorkersWay) {
  VELMORAD_NETWORK_DRIVE_OR_SKIP(drive);
  TempDir dir(drive);
  Opened o(dir.path);
  EXPECT_EQ(o.exchange.kind, EXCHANGE_WORKER);
  EXPECT_TRUE(o.exchange.remote);
  EXPECT_EQ(view_wait_handle(o.exchange.view), -1);

  exchange_check_busy(o.exchange, base::ms_clock());
  std::vector<ExchangeResult> results = results_until(o.exchange, RESULT_BUSY);
  ASSERT_NE(first(results, RESULT_BUSY), nullptr);
  EXPECT_EQ(first(results, RESULT_BUSY)->busy, LOOKED_FREE);

  // A file another program made there is found by the busy look.
  ASSERT_TRUE(testing::run_exchange_writer("move", dir.path + "/ICVER001.REQ", "\"SALE\"\r\n"));
  exchange_check_busy(o.exchange, base::ms_clock());
  results = results_until(o.exchange, RESULT_BUSY);
  ASSERT_NE(first(results, RESULT_BUSY), nullptr);
  EXPECT_EQ(first(results, RESULT_BUSY)->busy, LOOKED_BUSY);
  ASSERT_TRUE(testing::run_exchange_writer("remove", dir.path + "/ICVER001.REQ"));

  const char line[] = "\"SALE\",\"CLERK1\",\"4111111111111111\",\"1230\",\"5592\"";
  exchange_write_request(o.exchange, line, std::strlen(line));
  results = results_until(o.exchange, RESULT_REQUEST);
  ASSERT_NE(first(results, RESULT_REQUEST), nullptr);
  EXPECT_EQ(first(results, RESULT_REQUEST)->error, 0);
  EXPECT_EQ(testing::read_file(dir.path + "/ICVER001.REQ"), line);

  // The authorizer takes the request and answers.
  ASSERT_NO_FATAL_FAILURE(answer_comes_and_goes(o, dir));
}

}  // namespace
}  // namespace velmorad::exchange
