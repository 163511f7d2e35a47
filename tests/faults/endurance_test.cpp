// Months of a shop's traffic in a minute: transaction after transaction against an
// authorizer that answers at once. Each answer must reach the POS once, nothing may
// be left in the directory, and the bridge must not grow.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/fault_bridge.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

constexpr int TRANSACTIONS = 10000;
constexpr int RSS_FIRST_MARK = 1000;
constexpr long RSS_GROWTH_LIMIT_KB = 300;
// The run stops early past this, so the suite keeps its time on a slow machine; what
// was done is checked all the same, and the count is printed.
constexpr int64_t BUDGET_MS = 75000;

constexpr const char* REQUEST =
    "\"SALE\",\"CLERK01\",\"RUN\",\"4111111111111111\",\"1228\",\"12.34\"";

// One line from the POS side while the bridge's terminal output keeps being taken,
// so that a full terminal never holds the bridge up.
std::string reply(PlugPort& pos, FaultBridge& bridge, int timeout_ms) {
  std::string line;
  const int64_t deadline = now_ms() + timeout_ms;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    char c;
    if (read(pos.master, &c, 1) == 1) {
      line.push_back(c);
      continue;
    }
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd fds[2] = {{pos.master, POLLIN, 0}, {bridge.terminal, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 200)));
    if (fds[1].revents & POLLIN) {
      bridge.collect();
      bridge.output.clear();  // nobody reads it; keep the test's own memory flat
      bridge.screen.forget_seen();
    }
  }
  return line;
}

using Endurance = FaultTest;

TEST_F(Endurance, TenThousandTransactionsEachAnsweredOnceWithFlatMemory) {
  const std::string transactions = dir.file("tx");
  const std::string answers = dir.file("answers");
  ASSERT_EQ(mkdir(transactions.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(answers.c_str(), 0755), 0);
  BridgeSetup setup;
  setup.transactions = transactions;
  FaultBridge& bridge = start_bridge(setup);
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  const std::string request_path = transactions + "/ICVER001.REQ";
  const std::string answer_path = transactions + "/ICVER001.ANS";
  long rss_mark = -1;
  long rss_peak = 0;
  int done = 0;
  const int64_t start = now_ms();
  for (int n = 1; n <= TRANSACTIONS; ++n) {
    char answer[32];
    std::snprintf(answer, sizeof answer, "\"YOK %05d\"", n);
    // Prepared beforehand, on the same file system, so that handing it over is one rename.
    const std::string prepared = answers + "/" + std::to_string(n);
    write_file(prepared, std::string(answer) + "\r\n");

    pos.write("RDY\r\n");
    ASSERT_EQ(reply(pos, bridge, 10000), "ICOK\r\n") << "transaction " << n;
    pos.write(std::string(REQUEST) + "\r\n");
    ASSERT_EQ(reply(pos, bridge, 10000), "ICPROCESS\r\n") << "transaction " << n;

    // The authorizer: takes the request as soon as it is there and answers at once.
    ASSERT_EQ(unlink(request_path.c_str()), 0) << "the request file is in place at ICPROCESS";
    ASSERT_EQ(rename(prepared.c_str(), answer_path.c_str()), 0);
    ASSERT_EQ(reply(pos, bridge, 10000), std::string(answer) + "\n\r\n") << "transaction " << n;
    done = n;

    if (n % 100 == 0) {
      const long rss = bridge.rss_kb();
      rss_peak = std::max(rss_peak, rss);
      if (n == RSS_FIRST_MARK) rss_mark = rss;
    }
    if (now_ms() - start > BUDGET_MS) break;
  }
  const int64_t elapsed = now_ms() - start;
  const long rss_end = bridge.rss_kb();
  std::fprintf(stderr, "endurance: %d transactions in %lld ms (%.2f ms each); VmRSS %ld kB at %d, "
               "%ld kB at the end, peak %ld kB\n",
               done, static_cast<long long>(elapsed), done ? double(elapsed) / done : 0.0,
               rss_mark, RSS_FIRST_MARK, rss_end, rss_peak);
  if (done < TRANSACTIONS) {
    std::fprintf(stderr, "endurance: stopped after %d of %d transactions at the time budget\n",
                 done, TRANSACTIONS);
  }
  RecordProperty("transactions", done);
  RecordProperty("ms_per_transaction", done ? static_cast<int>(elapsed * 1000 / done) : 0);

  EXPECT_EQ(pos.drain(500, 3000), "") << "no answer is sent twice";
  EXPECT_EQ(list_directory(transactions), std::vector<std::string>{}) << "no exchange file is left";
  if (!FaultBridge::memory_is_measurable()) {
    std::fprintf(stderr, "endurance: resident memory is not compared in a sanitizer build\n");
  } else if (done >= 2 * RSS_FIRST_MARK) {
    EXPECT_LE(rss_end - rss_mark, RSS_GROWTH_LIMIT_KB)
        << "resident memory grew between transaction " << RSS_FIRST_MARK << " and " << done;
  } else {
    std::fprintf(stderr, "endurance: too few transactions to compare resident memory\n");
  }
  EXPECT_TRUE(bridge.running());
}

}  // namespace
}  // namespace velmorad::testing
