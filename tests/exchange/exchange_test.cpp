#include "exchange/exchange.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/support.h"

namespace velmorad::exchange {
namespace {

// Only a guard against a hang: the share process answers long before.
constexpr int GIVE_UP_MS = 10000;

// An exchange opened on a fresh directory the way the bridge opens one: with
// events (the view's way, where this machine has inotify) or without (the share
// process's way).
struct Opened {
  testing::TempDir dir;
  ExchangePaths paths;
  Exchange exchange;
  explicit Opened(bool events, const std::vector<std::string>& files = {}) {
    for (const std::string& name : files) testing::write_file(dir.file(name), "x");
    build_exchange_paths(paths, (dir.path + "/").c_str());
    exchange.events = events;
    EXPECT_EQ(exchange_start(exchange, paths), 0);
    exchange_open(exchange, paths, false, base::ms_clock());
  }
  ~Opened() { exchange_close(exchange); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

bool has(const std::vector<ExchangeResult>& results, ResultKind kind) {
  for (const ExchangeResult& result : results) {
    if (result.kind == kind) return true;
  }
  return false;
}

// Takes results as a pass does until one of `kind` is among them: the share
// process's news waited for in poll, each finished job acted on, the pass's own
// looks made.
std::vector<ExchangeResult> results_until(Exchange& exchange, ResultKind kind) {
  std::vector<ExchangeResult> results;
  const int64_t give_up = base::ms_clock() + GIVE_UP_MS;
  for (;;) {
    exchange_take_results(exchange, results);
    if (has(results, kind) || base::ms_clock() >= give_up) return results;
    const int fd = exchange_worker_fd(exchange);
    if (fd >= 0) {
      pollfd ready{fd, POLLIN, 0};
      poll(&ready, 1, 100);
      exchange_take_news(exchange, false, true);
    }
    while (exchange_act_on_one(exchange, base::ms_clock())) {
    }
    exchange_pass_looks(exchange, true, base::ms_clock());
  }
}

const ExchangeResult* first(const std::vector<ExchangeResult>& results, ResultKind kind) {
  for (const ExchangeResult& result : results) {
    if (result.kind == kind) return &result;
  }
  return nullptr;
}

struct Case {
  const char* name;
  std::vector<std::string> files;
  std::function<void(Exchange&)> operation;
  ResultKind kind;
  std::function<void(const ExchangeResult&, const testing::TempDir&)> check;
};

// The same operation on the same directory brings the same result whichever way
// the exchange does its work.
TEST(Exchange, BothWaysBringTheSameResults) {
  const char* line = "\"C\",\"CLERK1\"";
  const std::vector<Case> cases = {
      {"busy look, empty directory", {}, [](Exchange& e) { exchange_check_busy(e, base::ms_clock()); },
       RESULT_BUSY, [](const ExchangeResult& r, const testing::TempDir&) { EXPECT_EQ(r.busy, LOOKED_FREE); }},
      {"busy look, a request there", {"ICVER001.REQ"},
       [](Exchange& e) { exchange_check_busy(e, base::ms_clock()); }, RESULT_BUSY,
       [](const ExchangeResult& r, const testing::TempDir&) { EXPECT_EQ(r.busy, LOOKED_BUSY); }},
      {"busy look, another case of an exchange name", {"icver001.hld"},
       [](Exchange& e) { exchange_check_busy(e, base::ms_clock()); }, RESULT_BUSY,
       [](const ExchangeResult& r, const testing::TempDir&) { EXPECT_EQ(r.busy, LOOKED_BUSY); }},
      {"request written", {},
       [line](Exchange& e) { exchange_write_request(e, line, std::strlen(line)); }, RESULT_REQUEST,
       [line](const ExchangeResult& r, const testing::TempDir& dir) {
         EXPECT_EQ(r.error, 0);
         EXPECT_EQ(testing::read_file(dir.file("ICVER001.REQ")), line);
       }},
      {"deadline look, the request still there", {"ICVER001.REQ"},
       [](Exchange& e) { exchange_check_deadline_files(e, true, base::ms_clock()); },
       RESULT_DEADLINE_LOOK,
       [](const ExchangeResult& r, const testing::TempDir&) {
         EXPECT_TRUE(r.request_present);
         EXPECT_FALSE(r.answer_present);
       }},
      {"deadline look, the request taken", {},
       [](Exchange& e) { exchange_check_deadline_files(e, true, base::ms_clock()); },
       RESULT_DEADLINE_LOOK,
       [](const ExchangeResult& r, const testing::TempDir&) { EXPECT_FALSE(r.request_present); }},
      {"the time-out's files deleted", {"ICVER001.REQ", "ICVER001.HLD"},
       [](Exchange& e) { exchange_delete(e, DELETING_TIMEOUT_FILES); },
       RESULT_DELETED,
       [](const ExchangeResult& r, const testing::TempDir& dir) {
         EXPECT_EQ(r.deletion, DELETING_TIMEOUT_FILES);
         EXPECT_TRUE(r.clean);
         EXPECT_TRUE(r.request_removed);
         EXPECT_TRUE(testing::list_directory(dir.path).empty());
       }},
      {"the time-out's request already taken", {},
       [](Exchange& e) { exchange_delete(e, DELETING_TIMEOUT_FILES); },
       RESULT_DELETED,
       [](const ExchangeResult& r, const testing::TempDir&) {
         EXPECT_TRUE(r.clean);
         EXPECT_FALSE(r.request_removed);
       }},
  };
  for (const bool events : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (events ? ", the view's way" : ", the share process's way"));
      Opened o(events, c.files);
      c.operation(o.exchange);
      const std::vector<ExchangeResult> results = results_until(o.exchange, c.kind);
      const ExchangeResult* result = first(results, c.kind);
      ASSERT_NE(result, nullptr);
      c.check(*result, o.dir);
    }
  }
}

// The answer's line, read and handed on as the same result both ways; once its
// file could not be deleted, the same file is not handed on again.
TEST(Exchange, AnAnswerComesAsItsLineBothWays) {
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events ? "the view's way" : "the share process's way");
    Opened o(events);
    testing::write_file(o.dir.file("ICVER001.ANS"), "\"YOK\"\r\n");
    exchange_take_news(o.exchange);
    exchange_look_for_answer(o.exchange, base::ms_clock());
    const std::vector<ExchangeResult> results = results_until(o.exchange, RESULT_ANSWER);
    const ExchangeResult* answer = first(results, RESULT_ANSWER);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->answer_state, ANSWER_COMPLETE);
    EXPECT_EQ(std::string(answer->answer.line, answer->answer.length), "\"YOK\"\n");
  }
}

// Where the directory's events are trusted the result is there on the very next
// take: no job, nothing to wait for.
TEST(Exchange, TheViewsWayAnswersAtOnce) {
  Opened o(true, {"ICVER001.REQ"});
  if (o.exchange.kind != EXCHANGE_LOCAL || !view_trusted(o.exchange.view)) {
    if (std::getenv("CI")) FAIL() << view_trust_text(o.exchange.view.trust);
    GTEST_SKIP() << view_trust_text(o.exchange.view.trust);
  }
  exchange_check_busy(o.exchange, base::ms_clock());
  std::vector<ExchangeResult> results;
  exchange_take_results(o.exchange, results);
  const ExchangeResult* busy = first(results, RESULT_BUSY);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->busy, LOOKED_BUSY);
  EXPECT_FALSE(worker_has_jobs(o.exchange.worker));
}

// The answer the bridge deleted itself brings no look once its deletion's event is
// read: the view knows it is gone. A new answer by that name is news again.
TEST(Exchange, TheViewsWayLooksAgainForNoAnswerItDeletedItself) {
  Opened o(true);
  if (o.exchange.kind != EXCHANGE_LOCAL || !view_trusted(o.exchange.view)) {
    if (std::getenv("CI")) FAIL() << view_trust_text(o.exchange.view.trust);
    GTEST_SKIP() << view_trust_text(o.exchange.view.trust);
  }
  const auto look_due = [&o] {
    return exchange_look_due(o.exchange, true, true, false, base::ms_clock()) != base::NO_DEADLINE;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first answer" : "the next one");
    testing::write_file(o.dir.file("ICVER001.ANS"), "\"YOK\"\r\n");
    exchange_take_news(o.exchange);
    EXPECT_TRUE(look_due());
    exchange_pass_looks(o.exchange, false, base::ms_clock());
    std::vector<ExchangeResult> results;
    exchange_take_results(o.exchange, results);
    ASSERT_NE(first(results, RESULT_ANSWER), nullptr);
    exchange_delete(o.exchange, DELETING_ANSWER);
    exchange_take_results(o.exchange, results);
    const ExchangeResult* deleted = first(results, RESULT_DELETED);
    ASSERT_NE(deleted, nullptr);
    EXPECT_TRUE(deleted->clean);
    EXPECT_FALSE(testing::file_exists(o.dir.file("ICVER001.ANS")));
    exchange_after_pass(o.exchange);
    EXPECT_FALSE(look_due()) << "a look for the answer the bridge itself deleted";
    EXPECT_FALSE(view_answer(o.exchange.view).present);
  }
}

// Without events every look is a job: nothing is there until the share process has
// answered and a pass has acted on its result.
TEST(Exchange, TheShareProcesssWayAnswersOnceItsJobIsDone) {
  Opened o(false, {"ICVER001.REQ"});
  EXPECT_EQ(o.exchange.kind, EXCHANGE_WORKER);
  exchange_check_busy(o.exchange, base::ms_clock());
  std::vector<ExchangeResult> results;
  exchange_take_results(o.exchange, results);
  EXPECT_EQ(first(results, RESULT_BUSY), nullptr);
  EXPECT_TRUE(worker_busy(o.exchange.worker, JOB_BUSY));
  results = results_until(o.exchange, RESULT_BUSY);
  const ExchangeResult* busy = first(results, RESULT_BUSY);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->busy, LOOKED_BUSY);
}

// A local directory that is not there: the busy look finds nothing, and its look
// says the directory is absent rather than at fault.
TEST(Exchange, ALocalDirectoryNotThereIsSaidAbsent) {
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events ? "the view's way" : "the share process's way");
    testing::TempDir parent;
    ExchangePaths paths;
    build_exchange_paths(paths, (parent.path + "/gone/").c_str());
    Exchange exchange;
    exchange.events = events;
    ASSERT_EQ(exchange_start(exchange, paths), 0);
    exchange_open(exchange, paths, false, base::ms_clock());
    exchange_check_busy(exchange, base::ms_clock());
    const std::vector<ExchangeResult> results = results_until(exchange, RESULT_BUSY);
    const ExchangeResult* busy = first(results, RESULT_BUSY);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->busy, LOOKED_NO_DIRECTORY);
    const ExchangeResult* state = first(results, RESULT_LOOK_STATE);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->directory_absent);
    exchange_close(exchange);
  }
}

}  // namespace
}  // namespace velmorad::exchange
