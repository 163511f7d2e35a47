// The directory's view and the bridge's own looks as the loop drives them:
// passes, looks and the sleep.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bridge/loop.h"
#include "bridge/executor.h"
#include "exchange/directory_view.h"
#include "exchange/looks.h"
#include "support/test_bridge.h"

namespace velmorad::exchange {
namespace {

using testing::TestBridge;

// Only a guard against a hang: a working look is done long before.
constexpr int64_t GIVE_UP_MS = 30000;
constexpr const char* ANSWER = "\"YOK\"\n";
constexpr const char* ANSWER_ON_WIRE = "\"YOK\"\n\r\n";

// The exchange steps as the loop runs them: wait in poll on the view's and the
// worker's descriptors until the next look is due (at most a second, as the
// activity marker would), take what came, then the pass's steps; until `done` holds.
bool run_passes_until(bridge::Bridge& b, const std::function<bool()>& done) {
  int64_t give_up = base::ms_clock() + GIVE_UP_MS;
  while (!done()) {
    int64_t now = base::ms_clock();
    if (now >= give_up) return false;
    const int64_t due = bridge::exchange_look_due(b, now);
    int64_t wait = std::clamp<int64_t>(due < 0 ? 1000 : due - now, 0, 1000);
    pollfd fds[2] = {{view_fd(b.exchange.view), POLLIN, 0}, {worker_fd(b.exchange.worker), POLLIN, 0}};
    poll(fds, 2, static_cast<int>(wait));
    bridge::take_exchange_news(b);
    bridge::answer_step(b, base::ms_clock());
    bridge::deadline_step(b, base::ms_clock());
  }
  return true;
}

// Written elsewhere and renamed in, as an authorizer that writes safely does.
void place_file(const std::string& directory, const std::string& name, const std::string& bytes) {
  std::string temporary = directory + "/.incoming";
  testing::write_file(temporary, bytes);
  ASSERT_EQ(rename(temporary.c_str(), (directory + "/" + name).c_str()), 0);
}

bool watched(const bridge::Bridge& b) { return view_trusted(b.exchange.view); }

bool has_file(const TestBridge& t, const std::string& directory, const std::string& name) {
  return testing::file_exists(t.dir.file(directory) + "/" + name);
}

TEST(DirectoryWatch, EventsKeepTheEntriesOfALocalDirectory) {
  TestBridge t;
  const DirectoryView& view = t.b().exchange.view;
#ifndef VELMORAD_NO_INOTIFY
  EXPECT_GE(view.fd, 0);
  EXPECT_TRUE(view_trusted(view));
#else
  EXPECT_EQ(view.fd, -1);
  EXPECT_FALSE(view_trusted(view));
#endif
  EXPECT_EQ(view.directory, t.dir.path);
  EXPECT_EQ(view.pattern, "ICVER001.*");
  EXPECT_TRUE(view.entries.empty());
}

TEST(DirectoryWatch, FollowsADirectoryMadeAfterStartUp) {
  TestBridge t;
  std::string directory = t.dir.file("later");
  std::string prefix = directory + "/";
  TestBridge late(&prefix);
  bridge::Bridge& b = late.b();
  EXPECT_FALSE(watched(b));
  // Until it is there, the bridge's own looks wait for it.
  EXPECT_LE(bridge::exchange_look_due(b, base::ms_clock()), base::ms_clock() + ANSWER_LOOK_IDLE_MS);

  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  ASSERT_TRUE(run_passes_until(b, [&] { return watched(b); }));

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
  EXPECT_EQ(view_names(b.exchange.view), std::vector<std::string>{"ICVER001.HLD"});
  EXPECT_TRUE(testing::busy_after_wake(b));

  ASSERT_EQ(unlink((directory + "/ICVER001.HLD").c_str()), 0);
  ASSERT_EQ(rmdir(directory.c_str()), 0);
  ASSERT_TRUE(run_passes_until(b, [&] { return !watched(b); }));
  EXPECT_TRUE(view_names(b.exchange.view).empty());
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
    TestBridge bridge(&prefix, !looks_only);
    bridge::Bridge& b = bridge.b();
    const uint64_t old_inode = look_directory_identity(b.paths).inode;

    testing::write_file(other + "/ICVER001.ANS", ANSWER);
    ASSERT_EQ(rename(other.c_str(), directory.c_str()), 0);
    ASSERT_TRUE(run_passes_until(b, [&] { return !has_file(t, "trans", "ICVER001.ANS"); }))
        << looks_only;
    EXPECT_EQ(bridge.pos_received(), ANSWER_ON_WIRE) << looks_only;
    EXPECT_NE(look_directory_identity(b.paths).inode, old_inode) << looks_only;
    if (!looks_only) {
      EXPECT_NE(b.exchange.view.identity.inode, old_inode);
    }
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
  TestBridge t(nullptr, false);
  bridge::Bridge& b = t.b();
  EXPECT_EQ(view_fd(b.exchange.view), -1);
  EXPECT_FALSE(view_trusted(b.exchange.view));

  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !testing::file_exists(t.dir.file("ICVER001.ANS")); }));
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);

  // Looks go on at their interval while nothing happens.
  int64_t before = base::ms_clock();
  testing::answer_passes(b, before);
  int64_t due = bridge::exchange_look_due(b, before);
  EXPECT_GT(due, before);
  EXPECT_LE(due, before + ANSWER_LOOK_IDLE_MS);
}

// The busy test on "RDY" looks at once, without waiting for the next timed look.
TEST(DirectoryWatch, BusyTestSeesANewFileAtOnce) {
  for (bool looks_only : {false, true}) {
    TestBridge t(nullptr, !looks_only);
    bridge::Bridge& b = t.b();
    EXPECT_FALSE(testing::busy_after_wake(b)) << looks_only;
    testing::write_file(t.dir.file("Icver001.Hld"), "x");
    EXPECT_TRUE(testing::busy_after_wake(b)) << looks_only;
    ASSERT_EQ(unlink(t.dir.file("Icver001.Hld").c_str()), 0);
    EXPECT_FALSE(testing::busy_after_wake(b)) << looks_only;
  }
}

// Whatever the mode and whatever is there, a pass leaves no wake-up already due:
// the idle loop sleeps instead of spinning. With events nothing is due at all.
TEST(DirectoryWatch, IdlePassesLeaveADeadlineAhead) {
  struct Case {
    const char* name;
    bool events;
    bool missing;
    int64_t within_ms;  // -1: nothing due
  };
  const Case cases[] = {
      {"events", true, false, -1},
      {"own looks", false, false, ANSWER_LOOK_IDLE_MS},
      {"directory missing", true, true, ANSWER_LOOK_IDLE_MS},
      {"directory missing, own looks", false, true, ANSWER_LOOK_IDLE_MS},
  };
  for (const Case& c : cases) {
    TestBridge t;
    std::string prefix = t.dir.file("missing") + "/";
    TestBridge bridge(c.missing ? &prefix : nullptr, c.events);
    bridge::Bridge& b = bridge.b();
    if (c.events && !c.missing && !view_trusted(b.exchange.view)) continue;
    for (int pass = 0; pass < 3; ++pass) {
      int64_t before = base::ms_clock();
      testing::answer_passes(b, before);
      bridge::check_request_deadline(b, before);
      int64_t due = bridge::exchange_look_due(b, before);
      if (c.within_ms < 0) {
        EXPECT_EQ(due, -1) << c.name;
      } else {
        EXPECT_GT(due, before) << c.name;
        EXPECT_LE(due, before + c.within_ms) << c.name;
      }
    }
  }
}

// Names that cannot be exchange files are not kept, whether the start-up listing
// or an event brought them; the bridge's own looks find the exchange files among them.
TEST(DirectoryWatch, UnrelatedFilesAreNotKept) {
  constexpr int HALF = 5000;
  TestBridge t;
  for (int i = 0; i < HALF; ++i) testing::write_file(t.dir.file("before" + std::to_string(i) + ".log"), "x");
  testing::write_file(t.dir.file("ICVER001.HLD"), "x");
  const std::string prefix = t.dir.path + "/";
  TestBridge bridge(&prefix);
  bridge::Bridge& b = bridge.b();
  if (!view_trusted(b.exchange.view)) GTEST_SKIP() << "no directory events";
  EXPECT_EQ(b.exchange.view.entries.size(), 1u);

  for (int i = 0; i < HALF; ++i) testing::write_file(t.dir.file("after" + std::to_string(i) + ".log"), "x");
  testing::write_file(t.dir.file("icver001.req"), "x");
  mkdir(t.dir.file("ICVER001.DIR").c_str(), 0755);
  ASSERT_TRUE(run_passes_until(b, [&] {
    pollfd fd{view_fd(b.exchange.view), POLLIN, 0};
    bool pending = fd.fd >= 0 && poll(&fd, 1, 0) > 0;
    return !pending && b.exchange.view.entries.size() >= 2;
  }));
  std::vector<std::string> kept;
  for (const ViewEntry& entry : b.exchange.view.entries) kept.push_back(entry.name);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"ICVER001.HLD", "icver001.req"}));
  EXPECT_TRUE(testing::busy_after_wake(b));
}

TEST(DirectoryWatch, PrefixWithoutSlashWatchesTheParent) {
  TestBridge t;
  std::string setting = t.dir.file("icv");
  TestBridge bridge(&setting);
  bridge::Bridge& b = bridge.b();
  EXPECT_EQ(b.exchange.view.directory, t.dir.path);
  EXPECT_EQ(b.exchange.view.pattern, "icvICVER001.*");
  testing::write_file(t.dir.file("ICVER001.ANS"), ANSWER);  // not ours: no prefix
  place_file(t.dir.path, "ICVICVER001.ANS", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !testing::file_exists(t.dir.file("ICVICVER001.ANS")); }));
  EXPECT_EQ(bridge.pos_received(), ANSWER_ON_WIRE);
  EXPECT_TRUE(testing::file_exists(t.dir.file("ICVER001.ANS")));
}

// An answer whose event is taken after the pass's answer look must not wait for
// the next timer: the loop runs the next pass at once, and that pass relays it.
TEST(DirectoryWatch, AnAnswerSeenAfterTheLookBringsTheNextPassAtOnce) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  if (!view_trusted(b.exchange.view)) GTEST_SKIP() << "no directory events";
  bridge::poll_answer_file(b, base::ms_clock());
  EXPECT_EQ(bridge::exchange_look_due(b, base::ms_clock()), -1);

  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  bridge::take_exchange_news(b);  // the wake takes the event; the answer look is over
  EXPECT_EQ(view_names(b.exchange.view), std::vector<std::string>{"ICVER001.ANS"});
  EXPECT_LE(bridge::exchange_look_due(b, base::ms_clock()), base::ms_clock());
  EXPECT_EQ(bridge::pass_wait_ms(b, base::ms_clock()), 0);

  bridge::answer_step(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);
  bridge::take_exchange_news(b);
  bridge::answer_step(b, base::ms_clock());
  EXPECT_EQ(bridge::exchange_look_due(b, base::ms_clock()), -1);
}

// Removing one exchange file and renaming another in, in that order, is seen as
// two changes; neither leaves the answer to a timer.
TEST(DirectoryWatch, ADeleteThenARenameLeavesNothingUnseen) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  testing::write_file(t.dir.file("ICVER001.REQ"), "x");
  bridge::poll_answer_file(b, base::ms_clock());
  bridge::check_request_deadline(b, base::ms_clock());

  ASSERT_EQ(unlink(t.dir.file("ICVER001.REQ").c_str()), 0);
  bridge::poll_answer_file(b, base::ms_clock());  // takes the delete
  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  bridge::take_exchange_news(b);  // takes the rename
  EXPECT_EQ(bridge::pass_wait_ms(b, base::ms_clock()), 0);
  bridge::answer_step(b, base::ms_clock());
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);
}

// The bridge's own looks: the next is due one idle step after the last, and a
// pass in between does not put it off.
TEST(DirectoryWatch, OwnLooksKeepTheirPace) {
  TestBridge t(nullptr, false);
  bridge::Bridge& b = t.b();
  const int64_t start = base::ms_clock();
  testing::answer_passes(b, start);
  const int64_t due = bridge::exchange_look_due(b, start);
  EXPECT_LE(due, start + ANSWER_LOOK_IDLE_MS);
  testing::answer_passes(b, start + 20);  // a pass for something else: a POS line, the marker
  EXPECT_EQ(bridge::exchange_look_due(b, start + 20), due);
}

// While a request waits for its answer, the bridge's own looks come at the shorter
// step, and back at the idle one once the transaction is over.
TEST(DirectoryWatch, OwnLooksComeSoonerWhileAnAnswerIsAwaited) {
  TestBridge t(nullptr, false);
  bridge::Bridge& b = t.b();
  b.transaction.link_state = bridge::LINK_PENDING;
  b.transaction.request_deadline = base::ms_clock() + 60000;
  int64_t now = base::ms_clock();
  testing::answer_passes(b, now);
  EXPECT_LE(bridge::exchange_look_due(b, now), now + ANSWER_LOOK_WAITING_MS);

  place_file(t.dir.path, "ICVER001.ANS", ANSWER);
  ASSERT_TRUE(run_passes_until(b, [&] { return !testing::file_exists(t.dir.file("ICVER001.ANS")); }));
  EXPECT_EQ(t.pos_received(), ANSWER_ON_WIRE);
  EXPECT_EQ(b.transaction.link_state, bridge::LINK_IDLE);
  now = base::ms_clock() + ANSWER_LOOK_IDLE_MS;
  testing::answer_passes(b, now);
  EXPECT_GT(bridge::exchange_look_due(b, now), now + ANSWER_LOOK_WAITING_MS);
}

// Screen changes made within a frame of the last update wait for a later pass;
// the loop wakes for them only once they have waited SCREEN_HELD_MAX_MS.
TEST(DirectoryWatch, HeldScreenChangesBoundTheLoopsSleep) {
  TestBridge t;
  bridge::Bridge& b = t.b();
  b.headless = true;  // no marker's second to wake for: the held changes are the nearest
  bridge::poll_answer_file(b, base::ms_clock());
  bridge::check_request_deadline(b, base::ms_clock());
  const int64_t now = base::ms_clock();
  b.renderer.flushed_at_ms = now - 5;
  EXPECT_GT(bridge::pass_wait_ms(b, now), bridge::SCREEN_HELD_MAX_MS);
  b.renderer.held_since_ms = now - 10;
  EXPECT_EQ(bridge::pass_wait_ms(b, now), bridge::SCREEN_HELD_MAX_MS - 10);
  b.renderer.held_since_ms = now - bridge::SCREEN_HELD_MAX_MS;
  EXPECT_EQ(bridge::pass_wait_ms(b, now), 0);
}

// The loop waits on the directory's events in every phase; a wake of them runs a
// pass only for what a pass acts on: a name the answer may have, in any phase
// (a late answer after TIMEOUT among them), and the request file's names once
// the deadline has passed. Other programs' files and the request taken before
// its deadline cost no pass.
TEST(DirectoryWatch, AWakeOfEventsRunsAPassOnlyForWhatAPassActsOn) {
  struct Case {
    const char* what;
    bool deadline_passed;
    std::function<void(TestBridge&)> change;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"another program's file", false, [](TestBridge& t) { testing::write_file(t.dir.file("OTHER.TXT"), "x"); }, false},
      {"a hidden name", false, [](TestBridge& t) { testing::write_file(t.dir.file(".ICVER001.ANS"), "x"); }, false},
      {"an answer, idle", false, [](TestBridge& t) { place_file(t.dir.path, "ICVER001.ANS", ANSWER); }, true},
      {"an answer of other letters", false, [](TestBridge& t) { place_file(t.dir.path, "icver001.ans", ANSWER); }, true},
      {"a request file before its deadline", false,
       [](TestBridge& t) { testing::write_file(t.dir.file("ICVER001.REQ"), "x"); }, false},
      {"a request file past its deadline", true,
       [](TestBridge& t) { testing::write_file(t.dir.file("ICVER001.REQ"), "x"); }, true},
      {"a hold file past the deadline", true,
       [](TestBridge& t) { testing::write_file(t.dir.file("ICVER001.HLD"), "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestBridge t;
    bridge::Bridge& b = t.b();
    if (!view_trusted(b.exchange.view)) GTEST_SKIP() << "no directory events";
    const int64_t now = base::ms_clock();
    b.transaction.request_deadline = c.deadline_passed ? now - 1 : now + 600000;
    const bridge::DirectoryNews before = bridge::directory_news(b);
    c.change(t);
    pollfd fd = {view_fd(b.exchange.view), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 5000), 1) << "the change wakes the wait";
    bridge::take_exchange_news(b);
    EXPECT_EQ(bridge::directory_news_for_a_pass(b, before, now), c.pass);
  }
}

}  // namespace
}  // namespace velmorad::exchange
