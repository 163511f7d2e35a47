// The day's report of the real binary over real journal files: the entries are
// those the bridge itself sends to the journal's socket, written into a journal
// file by systemd-journal-remote as journald would keep them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bridge/journal.h"
#include "support/bridge_process.h"
#include "support/journal_socket.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

using bridge::JournalEvent;
using bridge::JournalFields;

// Tried in this order; the second path serves systems where /lib is not merged into /usr/lib.
const char* const JOURNAL_REMOTE_PATHS[] = {"/usr/lib/systemd/systemd-journal-remote",
                                           "/lib/systemd/systemd-journal-remote"};

// Returns the first path this user may execute, or an empty string when there is none, which
// SetUp() turns into a skip or, under CI, a failure.
std::string journal_remote() {
  for (const char* path : JOURNAL_REMOTE_PATHS) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// A moment in December 2026 in the time zone of the test process: tm_mon counts from 0, so 11 is
// December. With tm_isdst at -1, mktime itself works out whether summer time applies.
std::time_t local_time(int day, int hour, int minute) {
  struct tm when {};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_isdst = -1;
  return std::mktime(&when);
}

// A lane's journal: entries the bridge sends, caught on a socket of the test's
// own and written out in the journal's export form with the time of each.
class LaneJournal {
 public:
  explicit LaneJournal(const TempDir& dir) : socket(dir) {}

  // The lane is named by its working directory, as a lane started by hand is.
  void lane(const std::string& directory) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(directory.c_str()), 0);
    // The socket must be reopened between the two chdir calls, while the lane's directory is the
    // current one. Afterwards the process is back where it was, and later events belong to this
    // lane until the next call.
    socket.reopen();
    ASSERT_EQ(chdir(saved), 0);
  }

  // The message carries the event's number, which lets a test recognise the entry in journalctl's
  // output. A duration of -1, the default, is passed for events that have no answer time, such as
  // an accepted request.
  void event(std::time_t when, JournalEvent event, int64_t duration_ms = -1) {
    JournalFields fields;
    fields.event = event;
    fields.type = "SALE";
    fields.amount = "12.50";
    fields.card_last4 = "1111";
    fields.duration_ms = duration_ms;
    bridge::journal_with(bridge::JOURNAL_INFO, fields, "event %d", static_cast<int>(event));
    take(when);
  }

  void plain(std::time_t when, const char* text) {
    bridge::journal(bridge::JOURNAL_NOTICE, "%s", text);
    take(when);
  }

  // Grows over all lanes in the order of the calls; write_the_day() writes it out once, after the
  // last event.
  std::string exported;

 private:
  void take(std::time_t when) {
    const std::vector<std::string> entries = socket.take();
    // Each call to the journal must have produced exactly one entry, or the times would be given
    // to the wrong ones.
    ASSERT_EQ(entries.size(), 1u);
    ++sequence;
    // Microseconds since the epoch, plus the running number, so entries of the same minute get
    // different times and keep their order: the first two at 9:00 are the fourth and fifth sent
    // and end in 000004 and 000005.
    exported += "__REALTIME_TIMESTAMP=" + std::to_string(static_cast<long long>(when) * 1000000 + sequence) + "\n";
    exported += "__MONOTONIC_TIMESTAMP=" + std::to_string(sequence * 1000) + "\n";
    // All entries share one boot, so their monotonic times, 1 ms apart, belong to one clock.
    exported += "_BOOT_ID=5c3e6f1a2b4d4e8f9a0b1c2d3e4f5a6b\n";
    // In the export format an empty line ends an entry, so the next timestamp begins a new one.
    exported += entries[0] + "\n";
  }
  JournalSocket socket;
  // Not reset by lane(), so the numbers keep rising when the lane changes.
  long long sequence = 0;
};

// Collects standard output only; a command that cannot be started gives an empty string, and its
// exit status is dropped.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  pclose(pipe);
  return out;
}

// Each test gets its own directories and runs the report on a journal kept there. A test that
// needs entries must call write_the_day() before report().
class ReportOfTheDay : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VELMORAD_HAVE_SYSTEMD
    // On a developer's machine a missing requirement skips the test, but under CI it fails, so
    // that the report cannot go untested unnoticed. Both macros return from SetUp(), and the test
    // body does not run.
    if (std::getenv("CI") != nullptr) FAIL() << "the report needs a build with libsystemd";
    GTEST_SKIP() << "built without libsystemd: the report cannot read a journal";
#endif
    remote = journal_remote();
    if (remote.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "systemd-journal-remote is missing";
      GTEST_SKIP() << "systemd-journal-remote is missing (apt-get install systemd-journal-remote)";
    }
    ASSERT_EQ(mkdir(dir.file("lane1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("lane2").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("journal").c_str(), 0700), 0);
  }

  // The day: 2026-12-20, with a transaction on the day before and one on the day after.
  void write_the_day() {
    LaneJournal journal(dir);
    journal.lane(dir.file("lane1"));
    journal.event(local_time(19, 23, 59), bridge::JOURNAL_EVENT_ACCEPTED);
    // Longer than any approved or declined answer of lane1 on the 20th, so if the day before
    // slipped into the day's report, the maximum would read 9.000.
    journal.event(local_time(19, 23, 59), bridge::JOURNAL_EVENT_APPROVED, 9000);
    // An ordinary line without an event, which must not add to any count.
    journal.plain(local_time(20, 8, 0), "velmorad 1.0.0 started headless");
    const struct {
      const char* lane;
      int hour, minute;
      JournalEvent event;
      int64_t duration_ms;
    } day[] = {
        {"lane1", 9, 0, bridge::JOURNAL_EVENT_ACCEPTED, -1},
        {"lane1", 9, 0, bridge::JOURNAL_EVENT_APPROVED, 200},
        {"lane1", 9, 5, bridge::JOURNAL_EVENT_ACCEPTED, -1},
        {"lane1", 9, 5, bridge::JOURNAL_EVENT_DECLINED, 400},
        {"lane1", 10, 0, bridge::JOURNAL_EVENT_ACCEPTED, -1},
        {"lane1", 10, 0, bridge::JOURNAL_EVENT_APPROVED, 600},
        {"lane1", 11, 0, bridge::JOURNAL_EVENT_ACCEPTED, -1},
        {"lane1", 11, 1, bridge::JOURNAL_EVENT_TIMED_OUT, 30000},
        {"lane1", 11, 2, bridge::JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT, 95000},
        {"lane1", 12, 0, bridge::JOURNAL_EVENT_PORT_LOST, -1},
        {"lane1", 12, 1, bridge::JOURNAL_EVENT_PORT_BACK, -1},
        {"lane2", 9, 30, bridge::JOURNAL_EVENT_ACCEPTED, -1},
        {"lane2", 9, 30, bridge::JOURNAL_EVENT_POS_ERROR, 150},
        {"lane2", 14, 0, bridge::JOURNAL_EVENT_ACCEPTED, -1},
        {"lane2", 14, 1, bridge::JOURNAL_EVENT_TAKEN_LATE, 30000},
        {"lane2", 14, 2, bridge::JOURNAL_EVENT_APPROVED, 70000},
    };
    std::string lane = "lane1";
    for (const auto& e : day) {
      // The assignment inside the call remembers the new lane, so the socket is reopened only on a
      // change. The rows go lane by lane, so lane2's 9:30 is written after lane1's 12:01.
      if (e.lane != lane) journal.lane(dir.file(lane = e.lane));
      journal.event(local_time(20, e.hour, e.minute), e.event, e.duration_ms);
    }
    journal.lane(dir.file("lane1"));
    // One minute into the next day: outside the day's report, but counted when no range is given.
    journal.event(local_time(21, 0, 1), bridge::JOURNAL_EVENT_ACCEPTED);
    write_file(dir.file("export"), journal.exported);
    const std::string command = remote + " --output=" + dir.file("journal/remote.journal") + " " +
                                dir.file("export") + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  StartResult report(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"--report", "--journal-directory", dir.file("journal")};
    args.insert(args.end(), more.begin(), more.end());
    return run_bridge_captured(dir.path, 20000, args);
  }

  // The table's row for a lane, without its name.
  static std::string row(const std::string& table, const std::string& lane) {
    // The newline before and the blank after make the name match only as a whole first cell, so
    // lane1 would not find a row for lane10.
    const std::size_t at = table.find("\n" + lane + " ");
    if (at == std::string::npos) return "";
    const std::size_t end = table.find('\n', at + 1);
    std::string cells = table.substr(at + 1 + lane.size(), end - at - 1 - lane.size());
    // The cells with single blanks between them.
    std::string squeezed;
    for (char c : cells) {
      // Drops leading blanks and every blank that follows another, so the expected rows do not
      // depend on the column widths.
      if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
      squeezed += c;
    }
    return squeezed;
  }

  TempDir dir;
  std::string remote;
};

TEST_F(ReportOfTheDay, CountsEachLanesTransactionsOfTheDayAndItsAnswerTimes) {
  write_the_day();
  // For lane1 the answer times are 0.2, 0.4 and 0.6 s; the 30 s of the time-out and the 95 s of
  // the answer after it count as events but not as times.
  const StartResult day = report({"--since", "2026-12-20", "--until", "2026-12-20 23:59:59"});
  ASSERT_EQ(day.status, 0) << day.err;
  EXPECT_EQ(day.err, "");
  EXPECT_EQ(day.out.rfind("Lane", 0), 0u) << day.out;
  // accepted approved declined POS-error timed-out taken-late after-TIMEOUT median p95 max
  EXPECT_EQ(row(day.out, dir.file("lane1")), "4 2 1 0 1 0 1 0.400 0.600 0.600") << day.out;
  // Two times, 0.150 and 70 s: the median is the lower one and the 95th percentile the higher. The
  // 30 s of the late taking are left out.
  EXPECT_EQ(row(day.out, dir.file("lane2")), "2 1 0 1 0 1 0 0.150 70.000 70.000") << day.out;
  EXPECT_EQ(testing::count_of(day.out, "\n"), 3u) << day.out;

  const StartResult one_lane = report({"--since", "2026-12-20", "--until", "2026-12-21", "--lane", dir.file("lane2")});
  ASSERT_EQ(one_lane.status, 0) << one_lane.err;
  EXPECT_EQ(row(one_lane.out, dir.file("lane2")), "2 1 0 1 0 1 0 0.150 70.000 70.000") << one_lane.out;
  EXPECT_EQ(testing::count_of(one_lane.out, "\n"), 2u) << one_lane.out;

  // Without a range the neighbouring days join in: 4 + 1 + 1 accepted and 2 + 1 approved. The
  // times are now 0.2, 0.4, 0.6 and 9 s, so the median is the second and the maximum the last.
  const StartResult all = report({});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(row(all.out, dir.file("lane1")), "6 3 1 0 1 0 1 0.400 9.000 9.000") << all.out;

  // The fields are the journal's own: journalctl finds the time-out by its result.
  const std::string found =
      run_output("journalctl --directory=" + dir.file("journal") + " VELMORAD_RESULT=timeout -o cat");
  // Only the time-out itself carries this result; the answer that came after it must not match, or
  // a second line would appear.
  EXPECT_EQ(found, "event " + std::to_string(bridge::JOURNAL_EVENT_TIMED_OUT) + "\n");
}

TEST_F(ReportOfTheDay, ADayWithoutTransactionsIsAnEmptyTable) {
  write_the_day();
  const StartResult quiet = report({"--since", "2026-12-25", "--until", "2026-12-26"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // One newline means the heading alone. An unknown lane gives the same, also with status 0.
  EXPECT_EQ(testing::count_of(quiet.out, "\n"), 1u) << quiet.out;
  const StartResult nobody = report({"--lane", "lane9"});
  ASSERT_EQ(nobody.status, 0) << nobody.err;
  EXPECT_EQ(testing::count_of(nobody.out, "\n"), 1u) << nobody.out;
}

// A user who may not read the lanes' entries would see an empty table, as on a
// quiet day: the report says why.
TEST(ReportOfTheSystemJournal, AUserWhoCannotReadTheLanesEntriesIsToldSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the report as a user outside adm";
#ifndef VELMORAD_HAVE_SYSTEMD
  if (std::getenv("CI") != nullptr) FAIL() << "the report needs a build with libsystemd";
  GTEST_SKIP() << "built without libsystemd: the report cannot read a journal";
#endif
  TempDir dir;
  BridgeInBackground report(dir.path, {"--report"}, [] {
    // The groups and the group id must go first, since after setuid the process may no longer
    // change them. A failed step exits with 125, which the check for status 0 catches.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
  });
  // Lacking the right to read is not an error to the caller: the status is 0 and the heading is
  // still printed, while the explanation goes to standard error.
  EXPECT_EQ(report.wait_exit(20000), 0) << report.err();
  EXPECT_EQ(report.out().rfind("Lane ", 0), 0u) << report.out();
  EXPECT_NE(report.err().find("neither of the groups adm and systemd-journal"), std::string::npos) << report.err();
}

TEST_F(ReportOfTheDay, ATimeItDoesNotUnderstandIsAUsageError) {
  const StartResult bad = report({"--since", "last tuesday"});
  // Status 2 and no heading set a mistyped time apart from a quiet day, which gives 0 and an empty
  // table.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--since 'last tuesday'"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace velmorad::testing
