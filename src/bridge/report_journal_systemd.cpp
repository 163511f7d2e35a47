// The report's reading of the journal through libsystemd's sd_journal.
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bridge/report.h"

namespace velmorad::bridge {

namespace {

// The value of one field of the current entry; empty when it has none.
std::string field_of(sd_journal* journal, const char* name) {
  // Receives a pointer into memory that the journal object owns and may reuse at the next read, so
  // the value is returned as a copy. The data is "NAME=value" without a closing zero, hence the
  // work with lengths.
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return "";
  const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
  if (length < prefix) return "";
  return std::string(static_cast<const char*>(data) + prefix, length - prefix);
}

// The journal counts wall-clock time in microseconds since the epoch, time_t in seconds: 5 becomes
// 5000000.
constexpr uint64_t MICROSECONDS = 1000000;

}  // namespace

bool read_report_entries(const ReportQuery& query, std::vector<ReportEntry>& entries, std::string& error) {
  sd_journal* journal = nullptr;
  const int opened = query.journal_directory.empty()
                         ? sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY)
                         : sd_journal_open_directory(&journal, query.journal_directory.c_str(), 0);
  // libsystemd returns errors as negative errno values and leaves errno alone, hence the sign
  // change for strerror.
  if (opened < 0) {
    error = (query.journal_directory.empty() ? std::string("the system journal")
                                             : "the directory " + query.journal_directory) +
            ": " + std::strerror(-opened);
    return false;
  }
  // Matches on one field are alternatives, on different fields all must hold.
  for (int event = JOURNAL_EVENT_ACCEPTED; event <= JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT; ++event) {
    const std::string match = std::string("MESSAGE_ID=") + journal_event_message_id(static_cast<JournalEvent>(event));
    // A size of 0 tells the library to measure the zero-terminated string itself.
    sd_journal_add_match(journal, match.c_str(), 0);
  }
  if (!query.lane.empty()) {
    const std::string match = "VELMORAD_LANE=" + query.lane;
    sd_journal_add_match(journal, match.c_str(), 0);
  }
  if (query.has_since) {
    sd_journal_seek_realtime_usec(journal, static_cast<uint64_t>(query.since) * MICROSECONDS);
  } else {
    sd_journal_seek_head(journal);
  }
  // Declared outside the loop because its last value tells the end of the journal (0) from a read
  // error (below 0).
  int step;
  while ((step = sd_journal_next(journal)) > 0) {
    uint64_t at = 0;
    if (sd_journal_get_realtime_usec(journal, &at) < 0) continue;
    if (query.has_since && at < static_cast<uint64_t>(query.since) * MICROSECONDS) continue;
    // The limit itself still counts, but an entry one microsecond later ends the reading. `step`
    // is then positive, so this is a success.
    if (query.has_until && at > static_cast<uint64_t>(query.until) * MICROSECONDS) break;
    ReportEntry entry;
    entry.event = journal_event_of_message_id(field_of(journal, "MESSAGE_ID"));
    if (entry.event == JOURNAL_EVENT_NONE) continue;
    entry.lane = field_of(journal, "VELMORAD_LANE");
    const std::string duration = field_of(journal, "VELMORAD_DURATION_MS");
    // At most 17 digits fit an int64_t, so stoll cannot throw. Any other text leaves -1: the event
    // is counted, but without an answer time.
    if (!duration.empty() && duration.find_first_not_of("0123456789") == std::string::npos &&
        duration.size() < 18) {
      entry.duration_ms = std::stoll(duration);
    }
    entries.push_back(entry);
  }
  sd_journal_close(journal);
  // On this failure `entries` keeps what was read before the error.
  if (step < 0) {
    error = std::strerror(-step);
    return false;
  }
  return true;
}

}  // namespace velmorad::bridge
