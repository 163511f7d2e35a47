/*
 * Turns journal entries into a printed table of counts and answer times per lane. run_report
 * drives it: it resolves the time limits, has read_report_entries collect the entries, folds them
 * into rows with report_lanes and prints what report_table makes of them. Nothing reaches the
 * output stream until the reading has succeeded, so a failure leaves no partial table. An unknown
 * time or duration travels as -1 and is printed as "-".
 */
#include "bridge/report.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace velmorad::bridge {

namespace {

constexpr int EXIT_REPORT_FAILED = 1;

// The nearest-rank percentile of sorted values: the smallest value that at least
// `percent` of all are not greater than.
int64_t nearest_rank(const std::vector<int64_t>& sorted, int percent) {
  // Adding 99 rounds the division up: 20 values at 95 percent give 1999 / 100 = 19, the element at
  // index 18. The values must not be empty, since even rank 0 reads the first one.
  const std::size_t rank = (sorted.size() * static_cast<std::size_t>(percent) + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

std::string seconds_text(int64_t ms) {
  if (ms < 0) return "-";
  char text[32];
  // The remainder is padded to three digits, so 1050 ms reads "1.050" and not "1.50".
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

bool all_digits(const std::string& text) {
  // Checked before each std::stoi, which would otherwise accept a sign or leading blanks and throw
  // on text without a number.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD" or "HH:MM" with its ":SS" optional, each part of its width.
bool read_date(const std::string& text, struct tm& when) {
  // The length comes first: it makes the fixed positions below valid to index and cut out.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  if (!all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
    return false;
  }
  when.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  when.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  when.tm_mday = std::stoi(text.substr(8, 2));
  // Only the rough range is checked here; whether the month has that day shows after mktime in
  // parse_report_time.
  return when.tm_mon >= 0 && when.tm_mon < 12 && when.tm_mday >= 1 && when.tm_mday <= 31;
}

bool read_clock(const std::string& text, struct tm& when) {
  if ((text.size() != 5 && text.size() != 8) || text[2] != ':' || (text.size() == 8 && text[5] != ':')) return false;
  if (!all_digits(text.substr(0, 2)) || !all_digits(text.substr(3, 2)) ||
      (text.size() == 8 && !all_digits(text.substr(6, 2)))) {
    return false;
  }
  when.tm_hour = std::stoi(text.substr(0, 2));
  when.tm_min = std::stoi(text.substr(3, 2));
  when.tm_sec = text.size() == 8 ? std::stoi(text.substr(6, 2)) : 0;
  return when.tm_hour < 24 && when.tm_min < 60 && when.tm_sec < 60;
}

// The system journal shows a user outside these groups its own entries only, and
// a lane's are the service user's: the table would be empty and look like a quiet day.
bool may_read_system_journal() {
  if (geteuid() == 0) return true;
  // The first call, with size 0, only asks for the number of groups; a failure (-1) becomes an
  // empty list.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, getgroups(0, nullptr))));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, count)));
  // POSIX leaves open whether getgroups includes the effective group, so it is added by hand.
  groups.push_back(getegid());
  for (const char* name : {"adm", "systemd-journal", "wheel"}) {
    const struct group* entry = getgrnam(name);
    // A group name this system does not have gives null and is passed over.
    if (entry != nullptr && std::find(groups.begin(), groups.end(), entry->gr_gid) != groups.end()) return true;
  }
  return false;
}

}  // namespace

std::vector<LaneReport> report_lanes(const std::vector<ReportEntry>& entries) {
  // The map sorts by lane name, which gives the rows their order.
  std::map<std::string, LaneReport> lanes;
  std::map<std::string, std::vector<int64_t>> answer_times;
  for (const ReportEntry& entry : entries) {
    // The first entry of a lane creates its row, even when its event is one that no column counts.
    LaneReport& lane = lanes[entry.lane];
    lane.lane = entry.lane;
    switch (entry.event) {
      case JOURNAL_EVENT_ACCEPTED: ++lane.accepted; break;
      case JOURNAL_EVENT_APPROVED: ++lane.approved; break;
      case JOURNAL_EVENT_DECLINED: ++lane.declined; break;
      case JOURNAL_EVENT_POS_ERROR: ++lane.pos_error; break;
      case JOURNAL_EVENT_TIMED_OUT: ++lane.timed_out; break;
      case JOURNAL_EVENT_TAKEN_LATE: ++lane.taken_late; break;
      case JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT: ++lane.after_timeout; break;
      default: break;
    }
    const bool answered_in_turn = entry.event == JOURNAL_EVENT_APPROVED || entry.event == JOURNAL_EVENT_DECLINED ||
                                  entry.event == JOURNAL_EVENT_POS_ERROR;
    // Late and timed-out transactions stay out of the times, as do answers without a duration;
    // they still count in their columns. A median can therefore rest on fewer values than the
    // three answer columns add up to.
    if (answered_in_turn && entry.duration_ms >= 0) answer_times[entry.lane].push_back(entry.duration_ms);
  }
  std::vector<LaneReport> rows;
  for (auto& [name, lane] : lanes) {
    std::vector<int64_t>& times = answer_times[name];
    if (!times.empty()) {
      // nearest_rank and back() both rely on this ascending order.
      std::sort(times.begin(), times.end());
      lane.median_ms = nearest_rank(times, 50);
      lane.p95_ms = nearest_rank(times, 95);
      lane.max_ms = times.back();
    }
    rows.push_back(lane);
  }
  return rows;
}

std::string report_table(const std::vector<LaneReport>& lanes) {
  // The heading "Lane" is four characters wide, so shorter names do not narrow the column.
  std::size_t lane_width = 4;
  for (const LaneReport& lane : lanes) lane_width = std::max(lane_width, lane.lane.size());
  const int width = static_cast<int>(lane_width);
  std::string text;
  char line[4096 + 256];
  std::snprintf(line, sizeof line, "%-*s %8s %8s %8s %9s %9s %10s %13s %9s %9s %9s\n", width, "Lane", "Accepted",
                "Approved", "Declined", "POS ERROR", "Timed out", "Taken late", "After TIMEOUT", "Median s",
                "p95 s", "Max s");
  text += line;
  for (const LaneReport& lane : lanes) {
    std::snprintf(line, sizeof line, "%-*s %8ld %8ld %8ld %9ld %9ld %10ld %13ld %9s %9s %9s\n", width,
                  lane.lane.c_str(), lane.accepted, lane.approved, lane.declined, lane.pos_error, lane.timed_out,
                  lane.taken_late, lane.after_timeout, seconds_text(lane.median_ms).c_str(),
                  seconds_text(lane.p95_ms).c_str(), seconds_text(lane.max_ms).c_str());
    text += line;
  }
  return text;
}

JournalEvent journal_event_of_message_id(const std::string& id) {
  // Walks the enum by number, so the events between these two must keep consecutive values.
  for (int event = JOURNAL_EVENT_ACCEPTED; event <= JOURNAL_EVENT_DIRECTORY_FAULT; ++event) {
    const char* known = journal_event_message_id(static_cast<JournalEvent>(event));
    if (known != nullptr && id == known) return static_cast<JournalEvent>(event);
  }
  return JOURNAL_EVENT_NONE;
}

bool parse_report_time(const std::string& text, std::time_t now, std::time_t& out) {
  struct tm when {};
  // Starts from the present local date, which is what a clock time alone ("08:30") keeps.
  if (localtime_r(&now, &when) == nullptr) return false;
  if (text == "now") {
    out = now;
    return true;
  }
  const struct {
    const char* word;
    int days;
  } words[] = {{"today", 0}, {"yesterday", -1}, {"tomorrow", 1}};
  for (const auto& word : words) {
    if (text != word.word) continue;
    when.tm_hour = when.tm_min = when.tm_sec = 0;
    // May leave the month's range: on 1 March "yesterday" gives day 0, which mktime turns into the
    // last day of February.
    when.tm_mday += word.days;
    // Has mktime work out summer time for the target day, which can differ from today's.
    when.tm_isdst = -1;
    out = std::mktime(&when);
    return out != static_cast<std::time_t>(-1);
  }
  const std::size_t blank = text.find(' ');
  // Splits at the first blank; a second one would land in the clock part and fail its width check.
  if (blank != std::string::npos) {
    if (!read_date(text.substr(0, blank), when) || !read_clock(text.substr(blank + 1), when)) return false;
  } else if (read_date(text, when)) {
    when.tm_hour = when.tm_min = when.tm_sec = 0;
  } else if (!read_clock(text, when)) {
    return false;
  }
  when.tm_isdst = -1;
  // Kept because mktime normalizes the struct in place: 30 February 2026 comes back as 2 March,
  // and 2 is not 30.
  const int day = when.tm_mday;
  out = std::mktime(&when);
  // A day the month does not have ("2026-02-30") is turned away, not moved on.
  return out != static_cast<std::time_t>(-1) && when.tm_mday == day;
}

int run_report(const Options& options, FILE* out, FILE* errors) {
  ReportQuery query;
  query.journal_directory = options.journal_directory;
  query.lane = options.report_lane;
  const std::time_t now = std::time(nullptr);
  // The members are references into `options` and `query`, so the loop below fills the query
  // directly. Both limits are resolved against the same `now`.
  const struct {
    const std::string& text;
    const char* option;
    bool& has;
    std::time_t& value;
  } times[] = {{options.report_since, "--since", query.has_since, query.since},
               {options.report_until, "--until", query.has_until, query.until}};
  for (const auto& time : times) {
    // An empty text counts as an option not given, and its `has` flag stays false.
    if (time.text.empty()) continue;
    if (!parse_report_time(time.text, now, time.value)) {
      std::fprintf(errors,
                   "velmorad: %s '%s' is no time: give today, yesterday, YYYY-MM-DD or "
                   "\"YYYY-MM-DD HH:MM:SS\"\n",
                   time.option, time.text.c_str());
      return EXIT_USAGE;
    }
    time.has = true;
  }
  // This is a warning only, and the report goes on. A journal directory named by the user skips
  // it, as the groups concern the system journal.
  if (query.journal_directory.empty() && !may_read_system_journal()) {
    std::fprintf(errors,
                 "velmorad: this user is in neither of the groups adm and systemd-journal: the "
                 "lanes' entries are not counted (run it with sudo, or add the user to adm)\n");
  }
  std::vector<ReportEntry> entries;
  std::string error;
  if (!read_report_entries(query, entries, error)) {
    std::fprintf(errors, "velmorad: the journal cannot be read: %s\n", error.c_str());
    return EXIT_REPORT_FAILED;
  }
  std::fputs(report_table(report_lanes(entries)).c_str(), out);
  return 0;
}

}  // namespace velmorad::bridge
