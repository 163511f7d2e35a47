// A headless lane whose log is read by a program that stops reading
// (`velmorad --headless 2>&1 | reader`): the lane must go on answering its POS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "support/headless_lane.h"

namespace velmorad::testing {
namespace {

const std::string REQUEST = "\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111111\",\"1228\",\"12.50\"";

class StalledLog : public HeadlessLaneTest {
 protected:
  void SetUp() override {
    write_lane_settings(30);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The smallest pipe the kernel makes: a few transactions fill it.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    reader = fds[0];
    const int writer = fds[1];
    bridge = std::make_unique<BridgeInBackground>(dir.path, std::vector<std::string>{"--headless"},
                                                  [writer] {
                                                    dup2(writer, STDOUT_FILENO);
                                                    dup2(writer, STDERR_FILENO);
                                                  });
    close(writer);
    ASSERT_TRUE(read_until("started", 20000)) << log;
  }
  void TearDown() override {
    if (bridge && bridge->pid > 0) {
      kill(bridge->pid, SIGTERM);
      bridge->wait_exit(10000);
    }
    if (reader >= 0) close(reader);
  }

  // Reads the log until it holds `text`, for at most `limit_ms`.
  bool read_until(const std::string& text, int limit_ms) {
    const int64_t until = now_ms() + limit_ms;
    while (log.find(text) == std::string::npos) {
      const int64_t left = until - now_ms();
      if (left <= 0) return false;
      struct pollfd look = {reader, POLLIN, 0};
      if (poll(&look, 1, static_cast<int>(left)) != 1) continue;
      char buffer[4096];
      const ssize_t got = read(reader, buffer, sizeof buffer);
      if (got <= 0) return false;
      log.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Takes what the pipe holds now.
  void drain() {
    char buffer[4096];
    for (;;) {
      struct pollfd look = {reader, POLLIN, 0};
      if (poll(&look, 1, 0) != 1) return;
      const ssize_t got = read(reader, buffer, sizeof buffer);
      if (got <= 0) return;
      log.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // One whole transaction, the test as the authorizer: approved.
  void approved_transaction(int number) {
    send_request(REQUEST);
    unlink(dir.file("ICVER001.REQ").c_str());
    const std::string code = std::to_string(100000 + number);
    write_file(dir.file("ICVER001.ANS"), "\"Y" + code + "\"\r\n");
    ASSERT_EQ(pos.read_line(10000), "\"Y" + code + "\"\n\r\n") << "transaction " << number;
  }

  int reader = -1;
  std::string log;
};

TEST_F(StalledLog, TheLaneAnswersOnWhileNobodyReadsItsLogAndSaysWhatWasDroppedAfterwards) {
  // Each transaction puts a few hundred bytes into the log: 200 would fill the
  // pipe a dozen times over.
  for (int i = 0; i < 200 && !HasFatalFailure(); ++i) approved_transaction(i);
  ASSERT_FALSE(HasFatalFailure());

  // The reader resumes and empties the pipe; the next entries are preceded by the
  // count of those lost.
  drain();
  approved_transaction(200);
  ASSERT_TRUE(read_until("log entries dropped", 10000)) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex("(\\d+) log entries dropped")));
  EXPECT_GT(std::stoll(match[1]), 100) << "most of 400 entries could not be written";
  EXPECT_TRUE(read_until("100200", 10000)) << "the transaction after the resume is in the log";
  EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
}

}  // namespace
}  // namespace velmorad::testing
