#include "exchange/directory_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "exchange/paths.h"
#include "support/support.h"

namespace velmorad::exchange {
namespace {

// A view on a fresh temporary directory, reached through `lane` (a link that a
// test may turn to another directory).
struct Viewed {
  testing::TempDir dir;
  ExchangePaths paths;
  DirectoryView view;
  explicit Viewed(bool events = true) {
    EXPECT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
    EXPECT_EQ(symlink("a", dir.file("lane").c_str()), 0);
    build_exchange_paths(paths, (dir.file("lane") + "/").c_str());
    view_open(view, paths, events);
  }
  ~Viewed() { view_close(view); }
  std::string file(const std::string& name) const { return dir.file("lane/" + name); }
  void put(const std::string& name) const { testing::write_file(file(name), "x"); }
  void remove(const std::string& name) const { EXPECT_EQ(unlink(file(name).c_str()), 0); }
  // Makes `name` and writes `bytes` into it, keeping it open as a writer at work
  // does: its descriptor, -1 (and the test failed) when that did not work.
  int write_in_place(const std::string& name, const std::string& bytes) const {
    int fd = open(file(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  }
};

#ifndef VELMORAD_NO_INOTIFY
// The events of a local directory come without delay, but through a queue: a
// change is in the picture once the queue is drained.
void drain(DirectoryView& view) { view_drain(view); }

#define REQUIRE_EVENTS(v)                                                       \
  do {                                                                          \
    if (!view_trusted((v).view)) {                                              \
      if (std::getenv("CI")) FAIL() << view_trust_text((v).view.trust);         \
      GTEST_SKIP() << view_trust_text((v).view.trust);                          \
    }                                                                           \
  } while (0)

TEST(DirectoryView, PicturesTheBusyCheckFromEvents) {
  Viewed v;
  REQUIRE_EVENTS(v);
  EXPECT_EQ(v.view.listings, 1u);
  struct Step {
    const char* what;
    void (*change)(const Viewed&);
    bool busy;
  };
  const Step steps[] = {
      {"nothing there", [](const Viewed&) {}, false},
      {"unrelated file", [](const Viewed& w) { w.put("OTHER.DAT"); }, false},
      {"hold file", [](const Viewed& w) { w.put("ICVER001.HLD"); }, true},
      {"hold file gone", [](const Viewed& w) { w.remove("ICVER001.HLD"); }, false},
      {"other letters", [](const Viewed& w) { w.put("icver001.hld"); }, true},
      {"gone again", [](const Viewed& w) { w.remove("icver001.hld"); }, false},
      {"FIFO", [](const Viewed& w) { mkfifo(w.file("ICVER001.HLD").c_str(), 0600); }, false},
      {"FIFO gone", [](const Viewed& w) { w.remove("ICVER001.HLD"); }, false},
      {"hidden name", [](const Viewed& w) { w.put(".ICVER001.HLD"); }, false},
      {"other extension", [](const Viewed& w) { w.put("ICVER001.X"); }, true},
      {"request file", [](const Viewed& w) { w.put("ICVER001.REQ"); }, true},
      {"request file gone", [](const Viewed& w) { w.remove("ICVER001.REQ"); }, true},
      {"renamed away", [](const Viewed& w) {
         rename(w.file("ICVER001.X").c_str(), w.file("DONE.X").c_str());
       }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(v);
    drain(v.view);
    ViewBusy busy = view_busy(v.view);
    EXPECT_TRUE(busy.known);
    EXPECT_EQ(busy.busy, step.busy);
    EXPECT_EQ(view_file(v.view, FILE_REQUEST).present,
              testing::file_exists(v.file("ICVER001.REQ")));
  }
  EXPECT_EQ(v.view.listings, 1u);  // changes never bring a listing
}

TEST(DirectoryView, KnowsWhenAnAnswersWriterIsDone) {
  Viewed v;
  REQUIRE_EVENTS(v);
  // Written in place: open while the writer holds it, done once it closed it.
  int fd = v.write_in_place("ICVER001.ANS", "\"YPART");
  ASSERT_GE(fd, 0);
  drain(v.view);
  ViewAnswer answer = view_answer(v.view);
  EXPECT_TRUE(answer.present);
  EXPECT_EQ(answer.writer, WRITER_OPEN);
  close(fd);
  drain(v.view);
  EXPECT_EQ(view_answer(v.view).writer, WRITER_DONE);
  // A reader coming and going - the bridge's own look - is no change.
  const uint64_t changes = v.view.changes;
  int reader = open(v.file("ICVER001.ANS").c_str(), O_RDONLY);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 1);
  close(reader);
  EXPECT_FALSE(view_drain(v.view));
  EXPECT_EQ(v.view.changes, changes);
  EXPECT_EQ(view_answer(v.view).writer, WRITER_DONE);
  v.remove("ICVER001.ANS");
  drain(v.view);
  EXPECT_FALSE(view_answer(v.view).present);

  // Renamed into place from a hidden name: done at once.
  testing::write_file(v.file(".incoming"), "\"YNOLF");
  ASSERT_EQ(rename(v.file(".incoming").c_str(), v.file("icver001.ans").c_str()), 0);
  drain(v.view);
  answer = view_answer(v.view);
  EXPECT_TRUE(answer.present);
  EXPECT_EQ(answer.name, "icver001.ans");
  EXPECT_EQ(answer.writer, WRITER_DONE);
  // Read by the name the picture holds; without its LF, yet complete at once.
  const std::vector<std::string> names = view_names(v.view);
  AnswerSeen seen = look_answer(v.paths, &names);
  EXPECT_EQ(seen.state, SEEN_PARTIAL);
  EXPECT_EQ(std::string(seen.line, seen.length), "\"YNOLF");
  AnswerSettle settle;
  EXPECT_TRUE(answer_settle(settle, seen, 0, answer.writer).complete);
  // Its look was no change either.
  EXPECT_FALSE(view_drain(v.view));
}

// An answer followed while its line is unfinished: every write its writer makes
// with the file still open is a change to the answer, and nothing else is.
TEST(DirectoryView, AFollowedAnswerSaysEachWriteWhileItsWriterHoldsItOpen) {
  Viewed v;
  REQUIRE_EVENTS(v);
  int fd = v.write_in_place("ICVER001.ANS", "\"Y0000");
  ASSERT_GE(fd, 0);
  drain(v.view);
  ASSERT_TRUE(view_follow_answer(v.view, "ICVER001.ANS"));
  EXPECT_TRUE(view_follow_answer(v.view, "ICVER001.ANS")) << "the same watch, kept";
  uint64_t changes = v.view.answer_changes;
  ASSERT_EQ(write(fd, "\"\r\n", 3), 3);
  EXPECT_TRUE(view_drain(v.view));
  EXPECT_GT(v.view.answer_changes, changes) << "the line end written is news";
  EXPECT_EQ(view_answer(v.view).writer, WRITER_OPEN);
  // Another program's file written to is none.
  v.put("OTHER.TXT");
  drain(v.view);
  changes = v.view.answer_changes;
  int other = open(v.file("OTHER.TXT").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(other, "y", 1), 1);
  close(other);
  drain(v.view);
  EXPECT_EQ(v.view.answer_changes, changes);
  close(fd);
  // Deleted: the following ends with the file, and a new answer is not followed.
  v.remove("ICVER001.ANS");
  drain(v.view);
  EXPECT_EQ(v.view.answer_watch, -1);
  EXPECT_EQ(v.view.followed_name, "");
  v.put("ICVER001.ANS");
  drain(v.view);
  changes = v.view.answer_changes;
  int again = open(v.file("ICVER001.ANS").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(again, "y", 1), 1);
  drain(v.view);
  EXPECT_EQ(v.view.answer_changes, changes) << "only a followed answer's writes count";
  close(again);
}

TEST(DirectoryView, AnAnswerFromBeforeTheViewHasAnUnknownWriter) {
  testing::TempDir dir;
  testing::write_file(dir.file("ICVER001.ANS"), "\"Y");
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  DirectoryView view;
  if (view_open(view, paths) != VIEW_TRUSTED) GTEST_SKIP() << view_trust_text(view.trust);
  ViewAnswer answer = view_answer(view);
  EXPECT_TRUE(answer.present);
  EXPECT_EQ(answer.writer, WRITER_UNKNOWN);
  view_close(view);
}

TEST(DirectoryView, ListsAgainAfterAnOverflow) {
  Viewed v;
  REQUIRE_EVENTS(v);
  long queued_max = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &queued_max) != 1) queued_max = 16384;
    std::fclose(f);
  }
  if (queued_max > 100000) GTEST_SKIP() << "event queue too long to overflow here";
  // More events than the queue holds, with no drain in between: the queue overflows.
  for (long i = 0; i < queued_max + 100; ++i) v.put("OTHER" + std::to_string(i));
  v.put("ICVER001.HLD");
  drain(v.view);
  // Drains in portions until the queue is empty, as the loop does when poll says so.
  for (int i = 0; i < 1000 && v.view.listings < 2; ++i) drain(v.view);
  EXPECT_EQ(v.view.listings, 2u);
  EXPECT_TRUE(view_trusted(v.view));
  EXPECT_TRUE(view_busy(v.view).busy);
}

TEST(DirectoryView, ADirectoryReplacedUnderItsNameIsWatchedAnew) {
  Viewed v;
  REQUIRE_EVENTS(v);
  v.put("ICVER001.HLD");
  drain(v.view);
  ASSERT_TRUE(view_busy(v.view).busy);

  // Renamed away and another made in its place: the watch is lost, the path
  // watched and listed again.
  ASSERT_EQ(rename(v.dir.file("a").c_str(), v.dir.file("a.old").c_str()), 0);
  ASSERT_EQ(mkdir(v.dir.file("a").c_str(), 0700), 0);
  drain(v.view);
  EXPECT_TRUE(view_trusted(v.view));
  EXPECT_FALSE(view_busy(v.view).busy);
  EXPECT_EQ(v.view.listings, 2u);

  // Swapped behind the link: no event at all, the identity check notices.
  ASSERT_EQ(mkdir(v.dir.file("b").c_str(), 0700), 0);
  testing::write_file(v.dir.file("b/ICVER001.REQ"), "x");
  ASSERT_EQ(symlink("b", v.dir.file("lane.new").c_str()), 0);
  ASSERT_EQ(rename(v.dir.file("lane.new").c_str(), v.dir.file("lane").c_str()), 0);
  drain(v.view);
  EXPECT_FALSE(view_busy(v.view).busy);  // still the old picture: no event came
  DirectoryIdentity identity = view_check_identity(v.view);
  EXPECT_EQ(identity.error, 0);
  EXPECT_TRUE(view_busy(v.view).busy);
  EXPECT_EQ(v.view.listings, 3u);
  // The same directory again: one stat, no listing.
  view_check_identity(v.view);
  EXPECT_EQ(v.view.listings, 3u);
}

TEST(DirectoryView, ARemovedDirectoryIsNotTrustedUntilItIsBack) {
  Viewed v;
  REQUIRE_EVENTS(v);
  ASSERT_EQ(rmdir(v.dir.file("a").c_str()), 0);
  drain(v.view);
  EXPECT_EQ(v.view.trust, VIEW_NO_DIRECTORY);
  EXPECT_FALSE(view_busy(v.view).known);
  EXPECT_EQ(view_check_identity(v.view).error, ENOENT);
  ASSERT_EQ(mkdir(v.dir.file("a").c_str(), 0700), 0);
  v.put("ICVER001.ANS");
  EXPECT_EQ(view_check_identity(v.view).error, 0);
  EXPECT_TRUE(view_trusted(v.view));
  EXPECT_TRUE(view_answer(v.view).present);
}

TEST(DirectoryView, UnrelatedFilesAreNotKept) {
  Viewed v;
  REQUIRE_EVENTS(v);
  // Drained as they come, as the loop does when poll says so.
  for (int i = 0; i < 10000; ++i) {
    v.put("OTHER" + std::to_string(i));
    if (i % 1000 == 0) drain(v.view);
  }
  v.put("ICVER001.REQ");
  for (int i = 0; i < 100; ++i) drain(v.view);
  EXPECT_EQ(view_names(v.view), std::vector<std::string>{"ICVER001.REQ"});
  EXPECT_EQ(v.view.listings, 1u);
}
#endif

TEST(DirectoryView, WithoutEventsItSaysSo) {
  Viewed v(false);
  v.put("ICVER001.HLD");
  EXPECT_FALSE(view_trusted(v.view));
  EXPECT_EQ(v.view.trust, VIEW_EVENTS_OFF);
  EXPECT_EQ(view_fd(v.view), -1);
  EXPECT_FALSE(view_drain(v.view));
  EXPECT_FALSE(view_busy(v.view).known);
  EXPECT_FALSE(view_answer(v.view).known);
  EXPECT_EQ(v.view.listings, 0u);
}

}  // namespace
}  // namespace velmorad::exchange
