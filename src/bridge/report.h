// The day's report (--report): per lane, how many transactions were accepted and
// how each ended, and how long the answers took, counted from the journal's fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bridge/journal.h"
#include "bridge/options.h"

namespace velmorad::bridge {

// One transaction event as the journal holds it.
struct ReportEntry {
  std::string lane;          // VELMORAD_LANE
  JournalEvent event = JOURNAL_EVENT_NONE;
  int64_t duration_ms = -1;  // VELMORAD_DURATION_MS, -1 when there is none
};

// One row of the table.
struct LaneReport {
  std::string lane;
  long accepted = 0;
  long approved = 0;
  long declined = 0;
  long pos_error = 0;
  long timed_out = 0;
  long taken_late = 0;
  long after_timeout = 0;
  // The answer time of the answers relayed in turn (approved, declined, POS ERROR):
  // nearest-rank median and 95th percentile, and the longest; -1 without answers.
  int64_t median_ms = -1;
  int64_t p95_ms = -1;
  int64_t max_ms = -1;
};

// The rows, one per lane in the order of their names.
std::vector<LaneReport> report_lanes(const std::vector<ReportEntry>& entries);
// The table as printed: a heading and a row per lane; the heading alone for none.
std::string report_table(const std::vector<LaneReport>& lanes);

// The event whose MESSAGE_ID this is; JOURNAL_EVENT_NONE for any other text.
JournalEvent journal_event_of_message_id(const std::string& id);

// A time as journalctl takes it, in local time: "today", "yesterday", "tomorrow",
// "now", "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS", "HH:MM" and
// "HH:MM:SS" (today). False for anything else.
bool parse_report_time(const std::string& text, std::time_t now, std::time_t& out);

// What the journal is read for.
struct ReportQuery {
  std::string journal_directory;  // empty: the local system's journal
  std::string lane;               // empty: every lane
  bool has_since = false, has_until = false;
  std::time_t since = 0, until = 0;
};

// Reads the transaction events from the journal; false with `error` when the
// journal cannot be read.
bool read_report_entries(const ReportQuery& query, std::vector<ReportEntry>& entries, std::string& error);

// --report: reads the journal and prints the table on `out`; 0, or 1 with the
// reason on `errors` when the journal cannot be read or a time is not understood.
int run_report(const Options& options, FILE* out, FILE* errors);

}  // namespace velmorad::bridge
