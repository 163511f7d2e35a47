#include "bridge/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmorad::bridge {
namespace {

ReportEntry entry(const char* lane, JournalEvent event, int64_t duration_ms = -1) {
  ReportEntry e;
  e.lane = lane;
  e.event = event;
  e.duration_ms = duration_ms;
  return e;
}

TEST(Report, CountsEachEndPerLaneAndTheAnswerTimesOfAnswersInTurn) {
  std::vector<ReportEntry> entries = {
      entry("lane2", JOURNAL_EVENT_ACCEPTED),
      entry("lane2", JOURNAL_EVENT_POS_ERROR, 40),
      entry("lane1", JOURNAL_EVENT_ACCEPTED),
      entry("lane1", JOURNAL_EVENT_APPROVED, 300),
      entry("lane1", JOURNAL_EVENT_ACCEPTED),
      entry("lane1", JOURNAL_EVENT_DECLINED, 100),
      entry("lane1", JOURNAL_EVENT_ACCEPTED),
      entry("lane1", JOURNAL_EVENT_TIMED_OUT, 30000),  // not an answer: not an answer time
      entry("lane1", JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT, 31000),
      entry("lane1", JOURNAL_EVENT_ACCEPTED),
      entry("lane1", JOURNAL_EVENT_TAKEN_LATE, 30000),
      entry("lane1", JOURNAL_EVENT_APPROVED, 45000),
      entry("lane1", JOURNAL_EVENT_PORT_LOST),
  };
  const std::vector<LaneReport> lanes = report_lanes(entries);
  ASSERT_EQ(lanes.size(), 2u);
  const LaneReport& one = lanes[0];
  EXPECT_EQ(one.lane, "lane1");
  EXPECT_EQ(one.accepted, 4);
  EXPECT_EQ(one.approved, 2);
  EXPECT_EQ(one.declined, 1);
  EXPECT_EQ(one.pos_error, 0);
  EXPECT_EQ(one.timed_out, 1);
  EXPECT_EQ(one.taken_late, 1);
  EXPECT_EQ(one.after_timeout, 1);
  EXPECT_EQ(one.median_ms, 300);
  EXPECT_EQ(one.p95_ms, 45000);
  EXPECT_EQ(one.max_ms, 45000);
  const LaneReport& two = lanes[1];
  EXPECT_EQ(two.lane, "lane2");
  EXPECT_EQ(two.accepted, 1);
  EXPECT_EQ(two.pos_error, 1);
  EXPECT_EQ(two.median_ms, 40);
}

TEST(Report, MedianAndP95AreNearestRank) {
  const struct {
    std::vector<int64_t> times;
    int64_t median, p95, max;
  } cases[] = {
      {{}, -1, -1, -1},
      {{250}, 250, 250, 250},
      {{400, 100}, 100, 400, 400},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, 10, 10},
      {{5, 3, 1, 4, 2}, 3, 5, 5},
  };
  for (const auto& c : cases) {
    std::vector<ReportEntry> entries = {entry("lane", JOURNAL_EVENT_ACCEPTED)};
    for (int64_t t : c.times) entries.push_back(entry("lane", JOURNAL_EVENT_APPROVED, t));
    const LaneReport lane = report_lanes(entries)[0];
    EXPECT_EQ(lane.median_ms, c.median) << c.times.size();
    EXPECT_EQ(lane.p95_ms, c.p95) << c.times.size();
    EXPECT_EQ(lane.max_ms, c.max) << c.times.size();
  }
  // A hundred answers: the 95th is the 95th smallest.
  std::vector<ReportEntry> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(entry("lane", JOURNAL_EVENT_DECLINED, i));
  EXPECT_EQ(report_lanes(hundred)[0].p95_ms, 95);
  EXPECT_EQ(report_lanes(hundred)[0].median_ms, 50);
}

TEST(Report, TheTableHasAHeadingAndARowPerLane) {
  EXPECT_EQ(report_table({}),
            "Lane Accepted Approved Declined POS ERROR Timed out Taken late After TIMEOUT  Median s     p95 s"
            "     Max s\n");
  LaneReport lane;
  lane.lane = "/var/lib/velmorad/lane1";
  lane.accepted = 12;
  lane.approved = 10;
  lane.declined = 1;
  lane.timed_out = 1;
  lane.median_ms = 201;
  lane.p95_ms = 1450;
  lane.max_ms = 61002;
  LaneReport idle;
  idle.lane = "lane2";
  const std::string table = report_table({lane, idle});
  EXPECT_EQ(table.substr(table.find('\n') + 1),
            "/var/lib/velmorad/lane1       12       10        1         0         1          0             0"
            "     0.201     1.450    61.002\n"
            "lane2                          0        0        0         0         0          0             0"
            "         -         -         -\n");
}

TEST(Report, TimesAsJournalctlTakesThem) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto local = [](int year, int month, int day, int hour, int minute, int second) {
    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = -1;
    return std::mktime(&when);
  };
  const std::time_t now = local(2026, 3, 29, 14, 2, 11);  // the day summer time begins
  const struct {
    const char* text;
    bool valid;
    std::time_t expected;
  } cases[] = {
      {"now", true, now},
      {"today", true, local(2026, 3, 29, 0, 0, 0)},
      {"yesterday", true, local(2026, 3, 28, 0, 0, 0)},
      {"tomorrow", true, local(2026, 3, 30, 0, 0, 0)},
      {"2026-12-24", true, local(2026, 12, 24, 0, 0, 0)},
      {"2026-12-24 18:30", true, local(2026, 12, 24, 18, 30, 0)},
      {"2026-12-24 18:30:05", true, local(2026, 12, 24, 18, 30, 5)},
      {"14:00", true, local(2026, 3, 29, 14, 0, 0)},
      {"14:00:30", true, local(2026, 3, 29, 14, 0, 30)},
      {"2026-02-30", false, 0},
      {"2026-13-01", false, 0},
      {"24:00", false, 0},
      {"2026-12-24T18:30", false, 0},
      {"12/24/2026", false, 0},
      {"", false, 0},
      {"last week", false, 0},
  };
  for (const auto& c : cases) {
    std::time_t got = 0;
    EXPECT_EQ(parse_report_time(c.text, now, got), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
  unsetenv("TZ");
  tzset();
}

TEST(Report, MessageIdsLeadBackToTheirEvents) {
  for (int event = JOURNAL_EVENT_ACCEPTED; event <= JOURNAL_EVENT_DIRECTORY_FAULT; ++event) {
    EXPECT_EQ(journal_event_of_message_id(journal_event_message_id(static_cast<JournalEvent>(event))), event);
  }
  EXPECT_EQ(journal_event_of_message_id(""), JOURNAL_EVENT_NONE);
  EXPECT_EQ(journal_event_of_message_id("00000000000000000000000000000000"), JOURNAL_EVENT_NONE);
}

}  // namespace
}  // namespace velmorad::bridge
