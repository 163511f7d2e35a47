// The directory watch as the loop drives it: passes, looks and the sleep.
#include "exchange/watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bridge/loop.h"
#include "exchange/answer.h"
#include "exchange/request.h"
#include "bridge/executor.h"
#include "support/test_bridge.h"

namespace velmorad::exchange {
namespace {

using testing::TestBridge;

// Only a guard against a hang: a working watch is done long before.
constexpr int64_t GIVE_UP_MS = 30000;
constexpr const char* ANSWER = "\"YOK\"\n";
constexpr const char* ANSWER_ON_WIRE = "\"YOK\"\n\r\n";

// The exchange steps as the loop runs them: wait in poll on the watch's descriptor
// until its deadline (at most a second, as the activity marker would), drain what
// came, then the pass's looks; until `done` holds.
bool run_passes_until(bridge::Bridge& b, const std::function<bool()>& done) {
  int64_t give_up = base::ms_clock() + GIVE_UP_MS;
  while (!done()) {
    int64_t now = base::ms_clock();
    if (now >= give_up) return false;
    int64_t wait = std::clamp<int64_t>(exchange_watch_deadline(b.exchange.watch) - now, 0, 1000);
    pollfd fd{exchange_watch_fd(b.exchange.watch), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(wait)) > 0 && fd.fd >= 0) {
      exchange_watch_drain(b.exchange.watch, base::ms_clock());
    }
    bridge::poll_answer_file(b, base::ms_clock());
    bridge::check_request_deadline(b, base::ms_clock());
  }
  return true;
}

// Written elsewhere and renamed in, as an authorizer that writes safely does.
void place_file(const std::string& directory, const std::string& name, const std::string& bytes) {
  std::string temporary = directory + "/.incoming";
  testing::write_file(temporary, bytes);
  ASSERT_EQ(rename(temporary.c_str(), (directory + "/" + name).c_str()), 0);
}

void reopen_with_looks_only(bridge::Bridge& b) {
  b.exchange.watch.looks_only = true;
  exchange_watch_open(b.exchange.watch, b.paths);
}

bool watched(const bridge::Bridge& b) {
#ifndef VELMORAD_NO_INOTIFY
  return b.exchange.watch.watch >= 0;
#else
  return b.exchange.watch.stamp.known;
#endif
}

bool has_file(const TestBridge& t, const std::string& directory, const std::string& name) {
  return testing::file_exists(t.dir.file(directory) + "/" + name);
}

TEST(DirectoryWatch, EventsKeepTheEntriesOfALocalDirectory) {
  TestBridge t;
  const ExchangeWatch& watch = t.b().exchange.watch;
#ifndef VELMORAD_NO_INOTIFY
  EXPECT_GE(watch.fd, 0);
  EXPECT_TRUE(exchange_watch_events_trusted(watch));
#else
  EXPECT_EQ(watch.fd, -1);
  EXPECT_FALSE(exchange_watch_events_trusted(watch));
#endif
  EXPECT_EQ(watch.directory, t.dir.path);
  EXPECT_EQ(watch.pattern, "ICVER001.*");
  EXPECT_TRUE(watch.entries.empty());
}

TEST(DirectoryWatch, FollowsADirectoryMadeAfterStartUp) {
  TestBridge t;
  std::string directory = t.dir.file("later");
  std::string prefix = directory + "/";
  TestBridge late(&prefix);
  bridge::Bridge& b = late.b();
  EXPECT_FALSE(watched(b));
  EXPECT_FALSE(exchange_watch_events_trusted(b.exchange.watch));
  // Until it is there, timed looks wait for it.
  EXPECT_LE(exchange_watch_deadline(b.exchange.watch), base::ms_clock() + DIRECTORY_LOOK_INTERVAL_MS);

  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  ASSERT_TRUE(run_passes_until(b, [&] { return watched(b); }));
#ifndef VELMORAD_NO_INOTIFY
  EXPECT_TRUE(exchange_watch_events_trusted(b.exchange.watch));
#endif

  place_file(directory, "ICVER001.ANS", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !has_file(t, "later", "ICVER001.ANS"); }));
  EXPECT_EQ(late.pos_received(), ANSWER_ON_WIRE);
}

TEST(DirectoryWatch, FollowsADirectoryRemovedAndMadeAgain) {
  TestBridge t;
  std::string directory = t.dir.file("trans");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  testing::write_file(directory + "/ICVER001.HLD", "x");
  std::string prefix = directory + "/";
  TestBridge bridge(&prefix);
  bridge::Bridge& b = bridge.b();
  ASSERT_TRUE(watched(b));
  EXPECT_EQ(b.exchange.watch.entries, std::vector<std::string>{"ICVER001.HLD"});
  EXPECT_TRUE(testing::busy_after_wake(b));

  ASSERT_EQ(unlink((directory + "/ICVER001.HLD").c_str()), 0);
  ASSERT_EQ(rmdir(directory.c_str()), 0);
  ASSERT_TRUE(run_passes_until(b, [&] { return !watched(b); }));
  EXPECT_TRUE(b.exchange.watch.entries.empty());
  EXPECT_FALSE(testing::busy_after_wake(b));

  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  ASSERT_TRUE(run_passes_until(b, [&] { return watched(b); }));
  place_file(directory, "icver001.ans", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !has_file(t, "trans", "icver001.ans"); }));
  EXPECT_EQ(bridge.pos_received(), ANSWER_ON_WIRE);
}

// A directory renamed over the watched one is another directory under the same name.
TEST(DirectoryWatch, FollowsADirectoryReplacedByARename) {
  for (bool looks_only : {false, true}) {
    TestBridge t;
    std::string directory = t.dir.file("trans");
    std::string other = t.dir.file("other");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    std::string prefix = directory + "/";
    TestBridge bridge(&prefix);
    bridge::Bridge& b = bridge.b();
    if (looks_only) reopen_with_looks_only(b);
    ASSERT_TRUE(b.exchange.watch.stamp.known);
    uint64_t old_inode = b.exchange.watch.stamp.inode;

    testing::write_file(other + "/ICVER001.ANS", ANSWER);
    ASSERT_EQ(rename(other.c_str(), directory.c_str()), 0);
    ASSERT_TRUE(run_passes_until(b, [&] { return !has_file(t, "trans", "ICVER001.ANS"); }))
        << looks_only;
    EXPECT_EQ(bridge.pos_received(), ANSWER_ON_WIRE) << looks_only;
    EXPECT_NE(b.exchange.watch.stamp.inode, old_inode) << looks_only;
  }
}

TEST(DirectoryWatch, AnswerUnderALowercaseNameIsRelayed) {
  for (bool in_place : {false, true}) {
    TestBridge t;
    bridge::Bridge& b = t.b();
    if (in_place) {
      testing::write_file(t.dir.file("icver001.ans"), ANSWER);  // created, then written
    } else {
      place_file(t.dir.path, "icver001.ans", ANSWER);
    }
    ASSERT_TRUE(run_passes_until(b, [&] { return !testing::file_exists(t.dir.file("icver001.ans")); }))
        << in_place;
    EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE) << in_place;
    EXPECT_TRUE(t.files().empty()) << in_place;
  }
}

TEST(DirectoryWatch, TimedLookFindsAnAnswerWhenNoEventComes) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  reopen_with_looks_only(b);
  EXPECT_EQ(exchange_watch_fd(b.exchange.watch), -1);
  EXPECT_FALSE(exchange_watch_events_trusted(b.exchange.watch));

  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !testing::file_exists(t.dir.file("ICVER001.ANS")); }));
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);

  // Looks go on at their interval while nothing happens.
  int64_t before = base::ms_clock();
  bridge::poll_answer_file(b, base::ms_clock());
  int64_t due = exchange_watch_deadline(b.exchange.watch);
  EXPECT_GT(due, before);
  EXPECT_LE(due, base::ms_clock() + DIRECTORY_LOOK_INTERVAL_MS);
}

// The busy test on "RDY" looks at once, without waiting for the next timed look.
TEST(DirectoryWatch, BusyTestSeesANewFileAtOnce) {
  for (bool looks_only : {false, true}) {
    TestBridge t;
    bridge::Bridge& b = t.b();
    if (looks_only) reopen_with_looks_only(b);
    EXPECT_FALSE(testing::busy_after_wake(b)) << looks_only;
    testing::write_file(t.dir.file("Icver001.Hld"), "x");
    EXPECT_TRUE(testing::busy_after_wake(b)) << looks_only;
    ASSERT_EQ(unlink(t.dir.file("Icver001.Hld").c_str()), 0);
    EXPECT_FALSE(testing::busy_after_wake(b)) << looks_only;
  }
}

// Whatever the mode and whatever is there, a pass leaves a deadline ahead of it:
// the idle loop sleeps instead of spinning.
TEST(DirectoryWatch, IdlePassesLeaveADeadlineAhead) {
  struct Case {
    const char* name;
    bool looks_only;
    bool missing;
    int64_t within_ms;
  };
  const Case cases[] = {
      {"events", false, false, DIRECTORY_SAFETY_LOOK_MS},
      {"timed looks", true, false, DIRECTORY_LOOK_INTERVAL_MS},
      {"directory missing", false, true, DIRECTORY_LOOK_INTERVAL_MS},
      {"directory missing, timed looks", true, true, DIRECTORY_LOOK_INTERVAL_MS},
  };
  for (const Case& c : cases) {
    TestBridge t;
    std::string prefix = t.dir.file("missing") + "/";
    TestBridge bridge(c.missing ? &prefix : nullptr);
    bridge::Bridge& b = bridge.b();
    if (c.looks_only) reopen_with_looks_only(b);
    for (int pass = 0; pass < 3; ++pass) {
      int64_t before = base::ms_clock();
      bridge::poll_answer_file(b, base::ms_clock());
      bridge::check_request_deadline(b, base::ms_clock());
      int64_t due = exchange_watch_deadline(b.exchange.watch);
      EXPECT_GT(due, before) << c.name;
      EXPECT_LE(due, base::ms_clock() + c.within_ms) << c.name;
    }
  }
}

// Names that cannot be exchange files are not kept, whether a scan or an event
// brought them.
TEST(DirectoryWatch, UnrelatedFilesAreNotKept) {
  constexpr int HALF = 5000;
  for (bool looks_only : {false, true}) {
    TestBridge t;
    for (int i = 0; i < HALF; ++i) testing::write_file(t.dir.file("before" + std::to_string(i) + ".log"), "x");
    testing::write_file(t.dir.file("ICVER001.HLD"), "x");
    bridge::Bridge& b = t.b();
    if (looks_only) reopen_with_looks_only(b);
    exchange_watch_open(b.exchange.watch, b.paths);  // a fresh start-up scan over them
    EXPECT_EQ(b.exchange.watch.entries.size(), 1u) << looks_only;

    for (int i = 0; i < HALF; ++i) testing::write_file(t.dir.file("after" + std::to_string(i) + ".log"), "x");
    testing::write_file(t.dir.file("icver001.req"), "x");
    mkdir(t.dir.file("ICVER001.DIR").c_str(), 0755);
    ASSERT_TRUE(run_passes_until(b, [&] {
      pollfd fd{exchange_watch_fd(b.exchange.watch), POLLIN, 0};
      bool pending = fd.fd >= 0 && poll(&fd, 1, 0) > 0;
      return !pending && b.exchange.watch.entries.size() == 2;
    })) << looks_only;
    std::vector<std::string> entries = b.exchange.watch.entries;
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"ICVER001.HLD", "icver001.req"})) << looks_only;
    EXPECT_TRUE(testing::busy_after_wake(b)) << looks_only;
  }
}

// Lost events leave the entries behind the directory; a scan puts that right.
TEST(DirectoryWatch, LostEventsBringAScan) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  testing::write_file(t.dir.file("ICVER001.HLD"), "x");
  bridge::poll_answer_file(b, base::ms_clock());
  ASSERT_EQ(b.exchange.watch.entries.size(), 1u);

  b.exchange.watch.entries.clear();  // as if its events had not been delivered
  uint64_t scans = b.exchange.watch.scan_count;
  exchange_watch_events_lost(b.exchange.watch, base::ms_clock());
  EXPECT_LE(exchange_watch_deadline(b.exchange.watch), base::ms_clock());
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_EQ(b.exchange.watch.scan_count, scans + 1);
  EXPECT_EQ(b.exchange.watch.entries, std::vector<std::string>{"ICVER001.HLD"});
  EXPECT_GT(exchange_watch_deadline(b.exchange.watch), base::ms_clock());
}

#ifndef VELMORAD_NO_INOTIFY
// The kernel's queue overflows for real: with a queue of a few events (the limit
// applies to descriptors made while it is set, and is put back at once) the events
// of many files are lost, among them an exchange file's.
TEST(DirectoryWatch, QueueOverflowBringsAScan) {
  const char* limit_path = "/proc/sys/fs/inotify/max_queued_events";
  std::string old_limit;
  {
    std::ifstream in(limit_path);
    std::getline(in, old_limit);
  }
  if (old_limit.empty() || geteuid() != 0) GTEST_SKIP() << "needs root to shorten the queue";
  TestBridge t;
  bridge::Bridge& b = t.b();
  exchange_watch_close(b.exchange.watch);
  bool shortened = false;
  {
    std::ofstream out(limit_path);
    out << "16\n";
    out.flush();
    shortened = out.good();
  }
  if (shortened) exchange_watch_open(b.exchange.watch, b.paths);
  {
    std::ofstream out(limit_path);
    out << old_limit << "\n";
  }
  if (!shortened) {
    exchange_watch_open(b.exchange.watch, b.paths);
    GTEST_SKIP() << "cannot shorten the queue here";
  }

  for (int i = 0; i < 64; ++i) testing::write_file(t.dir.file("log" + std::to_string(i)), "x");
  testing::write_file(t.dir.file("ICVER001.HLD"), "x");
  uint64_t scans = b.exchange.watch.scan_count;
  exchange_watch_drain(b.exchange.watch, base::ms_clock());
  EXPECT_TRUE(b.exchange.watch.scan_needed);
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_GT(b.exchange.watch.scan_count, scans);
  EXPECT_EQ(b.exchange.watch.entries, std::vector<std::string>{"ICVER001.HLD"});
  EXPECT_TRUE(testing::busy_after_wake(b));
}
#endif

TEST(DirectoryWatch, PrefixWithoutSlashWatchesTheParent) {
  TestBridge t;
  std::string setting = t.dir.file("icv");
  TestBridge bridge(&setting);
  bridge::Bridge& b = bridge.b();
  EXPECT_EQ(b.exchange.watch.directory, t.dir.path);
  EXPECT_EQ(b.exchange.watch.pattern, "icvICVER001.*");
  testing::write_file(t.dir.file("ICVER001.ANS"), ANSWER);  // not ours: no prefix
  place_file(t.dir.path, "ICVICVER001.ANS", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !testing::file_exists(t.dir.file("ICVICVER001.ANS")); }));
  EXPECT_EQ(bridge.pos_received(), ANSWER_ON_WIRE);
  EXPECT_TRUE(testing::file_exists(t.dir.file("ICVER001.ANS")));
}

// An answer whose event is taken after the pass's answer look (by the deadline
// step's refresh) must not wait for the next timer: the loop runs the next pass
// at once, and that pass relays it.
TEST(DirectoryWatch, AnAnswerSeenAfterTheLookBringsTheNextPassAtOnce) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  if (!exchange_watch_events_trusted(b.exchange.watch)) GTEST_SKIP() << "no directory events";
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_GT(exchange_watch_deadline(b.exchange.watch), base::ms_clock());

  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  bridge::check_request_deadline(b, base::ms_clock());  // its refresh takes the event; the answer look is over
  EXPECT_EQ(b.exchange.watch.entries, std::vector<std::string>{"ICVER001.ANS"});
  EXPECT_LE(exchange_watch_deadline(b.exchange.watch), base::ms_clock());
  EXPECT_EQ(bridge::pass_wait_ms(b, base::ms_clock()), 0);

  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);
  EXPECT_GT(exchange_watch_deadline(b.exchange.watch), base::ms_clock());
}

// Removing one exchange file and renaming another in, in that order, is seen as
// two changes; neither leaves the answer to a timer.
TEST(DirectoryWatch, ADeleteThenARenameLeavesNothingUnseen) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  testing::write_file(t.dir.file("ICVER001.REQ"), "x");
  bridge::poll_answer_file(b, base::ms_clock());
  bridge::check_request_deadline(b, base::ms_clock());
  EXPECT_GT(exchange_watch_deadline(b.exchange.watch), base::ms_clock());

  ASSERT_EQ(unlink(t.dir.file("ICVER001.REQ").c_str()), 0);
  bridge::poll_answer_file(b, base::ms_clock());  // takes the delete
  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  bridge::check_request_deadline(b, base::ms_clock());  // takes the rename
  EXPECT_EQ(bridge::pass_wait_ms(b, base::ms_clock()), 0);
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);
}

// Timed looks lie on a fixed grid: a pass in between looks as well but does not
// put the next timed look off.
TEST(DirectoryWatch, TimedLooksKeepTheirGrid) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  reopen_with_looks_only(b);
  bridge::poll_answer_file(b, base::ms_clock());
  const int64_t due = exchange_watch_deadline(b.exchange.watch);
  EXPECT_LE(due, base::ms_clock() + DIRECTORY_LOOK_INTERVAL_MS);
  usleep(20 * 1000);
  bridge::poll_answer_file(b, base::ms_clock());  // a pass for something else: a POS line, the marker
  bridge::check_request_deadline(b, base::ms_clock());
  if (base::ms_clock() < due) {
    EXPECT_EQ(exchange_watch_deadline(b.exchange.watch), due);
  }
}

// While a request waits for its answer, timed looks come at the shorter step, and
// back at the usual one once the transaction is over.
TEST(DirectoryWatch, TimedLooksComeSoonerWhileAnAnswerIsAwaited) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  reopen_with_looks_only(b);
  b.transaction.link_state = bridge::LINK_PENDING;
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_LE(exchange_watch_deadline(b.exchange.watch), base::ms_clock() + ANSWER_AWAITED_LOOK_MS);

  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !testing::file_exists(t.dir.file("ICVER001.ANS")); }));
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);
  EXPECT_EQ(b.transaction.link_state, bridge::LINK_IDLE);
  bridge::poll_answer_file(b, base::ms_clock());
  usleep(30 * 1000);
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_GT(exchange_watch_deadline(b.exchange.watch), base::ms_clock() + ANSWER_AWAITED_LOOK_MS);
}

// Screen changes held back for a busier moment bound the loop's sleep: the screen
// is never left behind for longer than SCREEN_HOLD_MAX_MS.
TEST(DirectoryWatch, HeldScreenChangesBoundTheLoopsSleep) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  bridge::poll_answer_file(b, base::ms_clock());
  bridge::check_request_deadline(b, base::ms_clock());
  const int64_t now = base::ms_clock();
  EXPECT_GT(bridge::pass_wait_ms(b, now), 0);
  b.renderer.held_since_ms = now;
  EXPECT_LE(bridge::pass_wait_ms(b, now), bridge::SCREEN_HOLD_MAX_MS);
  b.renderer.held_since_ms = now - bridge::SCREEN_HOLD_MAX_MS;
  EXPECT_EQ(bridge::pass_wait_ms(b, now), 0);
}

}  // namespace
}  // namespace velmorad::exchange
