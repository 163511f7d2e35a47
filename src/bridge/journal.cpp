#include "bridge/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/wipe.h"
#include "bridge/journal_outlets.h"

#ifndef _PATH_LOG
#define _PATH_LOG "/dev/log"
#endif

namespace velmorad::bridge {

namespace {

constexpr std::size_t ENTRY_MAX = 1024;  // longer entries are cut
constexpr int MASK_FROM_DIGITS = 12;     // a run this long could be a card number
constexpr int DIGITS_KEPT = 4;
constexpr int SYSLOG_FACILITY_DAEMON = 3 << 3;

// The one journal of the process, chosen at start-up, and where it goes.
JournalTarget current_target = JOURNAL_NONE;
StderrOutlet stderr_outlet;
int datagram_fd = -1;
std::string socket_path;  // the journal's or syslog's socket
std::string lane_name;    // VELMORAD_LANE
// Entries an outlet did not take since the last one it took; the next entry that
// goes out is preceded by a word about them.
unsigned long long dropped_entries = 0;

// While nothing provides the syslog socket, an entry costs a look at a path that is
// not there, and the entry is lost all the same. The socket's absence is then looked
// at again at most this often.
constexpr int64_t SYSLOG_LOOK_MS = 10000;
int64_t syslog_missing_at_ms = -1;  // when the socket was last found missing

bool syslog_socket_there() {
  const int64_t now = base::ms_clock();
  if (syslog_missing_at_ms >= 0 && now - syslog_missing_at_ms < SYSLOG_LOOK_MS) return false;
  if (datagram_socket_there(socket_path.c_str())) {
    syslog_missing_at_ms = -1;
    return true;
  }
  syslog_missing_at_ms = now;
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Blanks and dashes that stand alone between digits belong to the run: card
// numbers are written in groups.
bool joins_digits(const char* text, std::size_t length, std::size_t at) {
  return (text[at] == ' ' || text[at] == '-') && at > 0 && is_digit(text[at - 1]) &&
         at + 1 < length && is_digit(text[at + 1]);
}

void mask_digits_in_place(char* text, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    if (!is_digit(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    int digits = 0;
    while (end < length && (is_digit(text[end]) || joins_digits(text, length, end))) {
      if (is_digit(text[end])) ++digits;
      ++end;
    }
    if (digits >= MASK_FROM_DIGITS) {
      int to_mask = digits - DIGITS_KEPT;
      for (std::size_t i = at; i < end && to_mask > 0; ++i) {
        if (!is_digit(text[i])) continue;
        text[i] = '*';
        --to_mask;
      }
    }
    at = end;
  }
}

const char* priority_word(JournalPriority priority) {
  switch (priority) {
    case JOURNAL_ERR:
      return "error";
    case JOURNAL_WARNING:
      return "warning";
    case JOURNAL_NOTICE:
      return "notice";
    case JOURNAL_INFO:
      return "info";
    case JOURNAL_DEBUG:
      return "debug";
  }
  return "info";
}

// A line for standard error: "<4>text" for the journal that reads it, else dated.
std::string stderr_line(JournalPriority priority, const char* text, bool prefixed) {
  char line[ENTRY_MAX + 96];
  int length;
  if (prefixed) {
    length = std::snprintf(line, sizeof line, "<%d>%s\n", static_cast<int>(priority), text);
  } else {
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr)
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    length = std::snprintf(line, sizeof line, "%s velmorad[%ld]: %s: %s\n", when,
                           static_cast<long>(getpid()), priority_word(priority), text);
  }
  std::string out;
  if (length > 0) {
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) {
      size = sizeof line - 1;
      line[size - 1] = '\n';
    }
    out.assign(line, size);
  }
  base::wipe(line, sizeof line);
  return out;
}

// As syslog() puts an entry on its socket: facility daemon, the time, name and PID.
std::string syslog_datagram(JournalPriority priority, const char* text) {
  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) {
    // The day padded with a blank, as syslog writes it ("%e", which not every C
    // library's strftime knows).
    char month[8] = "";
    char clock[16] = "";
    std::strftime(month, sizeof month, "%b", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::snprintf(when, sizeof when, "%s %2d %s", month, local.tm_mday, clock);
  }
  char line[ENTRY_MAX + 96];
  const int length = std::snprintf(line, sizeof line, "<%d>%s velmorad[%ld]: %s",
                                   SYSLOG_FACILITY_DAEMON | static_cast<int>(priority), when,
                                   static_cast<long>(getpid()), text);
  std::string out(line, length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof line - 1));
  base::wipe(line, sizeof line);
  return out;
}

// A card field kept to its last four characters, whatever the caller handed in.
std::string last_four(const std::string& card) {
  return card.size() <= static_cast<std::size_t>(DIGITS_KEPT) ? card : card.substr(card.size() - DIGITS_KEPT);
}

// The journal's native entry: the message, its priority and, for an event, its id
// and the transaction's fields.
std::string native_entry(JournalPriority priority, const char* text, const JournalFields* fields) {
  std::string entry;
  native_field(entry, "MESSAGE", text);
  native_field(entry, "PRIORITY", std::to_string(static_cast<int>(priority)));
  native_field(entry, "SYSLOG_IDENTIFIER", "velmorad");
  // Every entry names its lane, so that journalctl VELMORAD_LANE=... shows all of it.
  if (!lane_name.empty()) native_field(entry, "VELMORAD_LANE", lane_name);
  if (fields == nullptr || fields->event == JOURNAL_EVENT_NONE) return entry;
  const char* id = journal_event_message_id(fields->event);
  if (id != nullptr) native_field(entry, "MESSAGE_ID", id);
  const char* result = journal_event_result(fields->event);
  if (result != nullptr) native_field(entry, "VELMORAD_RESULT", result);
  const struct {
    const char* name;
    std::string value;
  } texts[] = {
      {"VELMORAD_TYPE", fields->type},
      {"VELMORAD_AMOUNT", fields->amount},
      {"VELMORAD_CARD_LAST4", last_four(fields->card_last4)},
      {"VELMORAD_CODE", fields->code},
  };
  for (const auto& field : texts) {
    if (!field.value.empty()) native_field(entry, field.name, journal_mask_digits(field.value));
  }
  if (fields->duration_ms >= 0) native_field(entry, "VELMORAD_DURATION_MS", std::to_string(fields->duration_ms));
  return entry;
}

// One entry to the target's outlet, never waited for.
OutletWrite send_entry(JournalPriority priority, const char* text, const JournalFields* fields) {
  switch (current_target) {
    case JOURNAL_SYSTEMD: {
      std::string entry = native_entry(priority, text, fields);
      const OutletWrite sent = datagram_outlet_send(datagram_fd, socket_path.c_str(), entry.data(), entry.size());
      base::wipe(&entry[0], entry.size());
      return sent;
    }
    case JOURNAL_STDERR_PREFIXED:
    case JOURNAL_STDERR: {
      std::string line = stderr_line(priority, text, current_target == JOURNAL_STDERR_PREFIXED);
      const OutletWrite written = stderr_outlet_write(stderr_outlet, line.data(), line.size());
      base::wipe(&line[0], line.size());
      return written;
    }
    case JOURNAL_SYSLOG: {
      std::string datagram = syslog_datagram(priority, text);
      const OutletWrite sent =
          datagram_outlet_send(datagram_fd, socket_path.c_str(), datagram.data(), datagram.size());
      base::wipe(&datagram[0], datagram.size());
      if (sent == OUTLET_GONE) syslog_missing_at_ms = base::ms_clock();
      return sent;
    }
    case JOURNAL_NONE:
      break;
  }
  return OUTLET_WRITTEN;
}

// An entry that the log does not take now is lost and counted; the first entry it
// takes again is preceded by the count, so a reader knows what is missing.
void deliver(JournalPriority priority, const char* text, const JournalFields* fields) {
  if (dropped_entries > 0) {
    char report[128];
    std::snprintf(report, sizeof report, "%llu log entries dropped while the log took none",
                  dropped_entries);
    if (send_entry(JOURNAL_WARNING, report, nullptr) != OUTLET_WRITTEN) {
      ++dropped_entries;
      return;
    }
    dropped_entries = 0;
  }
  if (send_entry(priority, text, fields) != OUTLET_WRITTEN) ++dropped_entries;
}

// A unit's name as systemd escapes it: "\x2d" for a '-' that is not a separator.
std::string unescape_unit_text(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string lane_of_process() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::stringstream text;
  text << cgroup.rdbuf();
  const std::string instance = journal_lane_from_cgroup(text.str());
  if (!instance.empty()) return instance;
  char directory[4096];
  if (getcwd(directory, sizeof directory) != nullptr) return directory;
  return "";
}

bool stderr_identity(struct stat& info) { return fstat(STDERR_FILENO, &info) == 0; }

// JOURNAL_STREAM is "device:inode" of the stream the journal reads.
bool journal_holds_stderr() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || !stderr_identity(info)) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == static_cast<unsigned long long>(info.st_dev) &&
         inode == static_cast<unsigned long long>(info.st_ino);
}

}  // namespace

JournalEnvironment journal_environment(bool headless, int screen_fd) {
  JournalEnvironment environment;
  environment.headless = headless;
#ifdef VELMORAD_HAVE_SYSTEMD
  environment.have_systemd = true;
#endif
  environment.journal_stream = journal_holds_stderr();
  const char* invocation = std::getenv("INVOCATION_ID");
  environment.invocation_id = invocation != nullptr && invocation[0] != '\0';
  struct stat error_info {};
  environment.stderr_open = stderr_identity(error_info);
  struct stat screen_info {};
  if (!headless && screen_fd >= 0 && environment.stderr_open && isatty(STDERR_FILENO) &&
      fstat(screen_fd, &screen_info) == 0) {
    environment.stderr_is_screen = error_info.st_rdev == screen_info.st_rdev &&
                                   S_ISCHR(error_info.st_mode) && S_ISCHR(screen_info.st_mode);
  }
  return environment;
}

JournalTarget journal_choose_target(const JournalEnvironment& environment) {
  if (environment.have_systemd && (environment.journal_stream || environment.invocation_id)) {
    return JOURNAL_SYSTEMD;
  }
  if (environment.journal_stream) return JOURNAL_STDERR_PREFIXED;
  if (environment.stderr_open && (environment.headless || !environment.stderr_is_screen)) {
    return JOURNAL_STDERR;
  }
  return JOURNAL_SYSLOG;
}

void journal_open(JournalTarget target) {
  journal_open_socket(target, target == JOURNAL_SYSLOG ? _PATH_LOG : JOURNAL_SOCKET_PATH);
}

void journal_open_socket(JournalTarget target, const std::string& path) {
  journal_close();
  current_target = target;
  socket_path = path;
  dropped_entries = 0;
  switch (target) {
    case JOURNAL_SYSTEMD:
      lane_name = lane_of_process();
      datagram_fd = datagram_outlet_open();
      break;
    case JOURNAL_SYSLOG:
      datagram_fd = datagram_outlet_open();
      syslog_missing_at_ms = -1;
      syslog_socket_there();
      break;
    case JOURNAL_STDERR_PREFIXED:
    case JOURNAL_STDERR:
      stderr_outlet = stderr_outlet_open();
      break;
    case JOURNAL_NONE:
      break;
  }
}

JournalTarget journal_open_for(bool headless, int screen_fd) {
  const JournalTarget target = journal_choose_target(journal_environment(headless, screen_fd));
  journal_open(target);
  return target;
}

void journal_close() {
  datagram_outlet_close(datagram_fd);
  stderr_outlet_close(stderr_outlet);
  current_target = JOURNAL_NONE;
}

JournalTarget journal_target() { return current_target; }

const char* journal_event_result(JournalEvent event) {
  switch (event) {
    case JOURNAL_EVENT_ACCEPTED: return "accepted";
    case JOURNAL_EVENT_APPROVED: return "approved";
    case JOURNAL_EVENT_DECLINED: return "declined";
    case JOURNAL_EVENT_POS_ERROR: return "pos_error";
    case JOURNAL_EVENT_TIMED_OUT: return "timeout";
    case JOURNAL_EVENT_TAKEN_LATE: return "taken_late";
    case JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT: return "late_answer";
    default: return nullptr;
  }
}

const char* journal_event_message_id(JournalEvent event) {
  switch (event) {
    case JOURNAL_EVENT_ACCEPTED: return "2d21cf05a3c4478bab051b556937d768";
    case JOURNAL_EVENT_APPROVED: return "3044dea92151481b8ec0c3792d41e6d7";
    case JOURNAL_EVENT_DECLINED: return "545f5ac6aa9d45af9797abe933c7c968";
    case JOURNAL_EVENT_POS_ERROR: return "1fa10ca33b9e423cab2f1d36dc67f9bc";
    case JOURNAL_EVENT_TIMED_OUT: return "6c4462d48ea645799a9c511e5b8e18cf";
    case JOURNAL_EVENT_TAKEN_LATE: return "9b07c0fc26da4aa8a568a59e2cb285c5";
    case JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT: return "7444f297de0f4e3797f9e1d281947178";
    case JOURNAL_EVENT_PORT_LOST: return "b82d9c1424a04dbe8cadf32ef8090874";
    case JOURNAL_EVENT_PORT_BACK: return "591332b7bad3418d92f6d1f5bb05ff9f";
    case JOURNAL_EVENT_DIRECTORY_FAULT: return "9e9dff02b77f46488bdf347bede78f43";
    case JOURNAL_EVENT_NONE: break;
  }
  return nullptr;
}

std::string journal_lane_from_cgroup(const std::string& cgroup) {
  // The unified hierarchy's line ("0::/...") names the unit as the last part of the path.
  std::istringstream lines(cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 3, "0::") != 0) continue;
    const std::size_t slash = line.rfind('/');
    const std::string unit = unescape_unit_text(line.substr(slash == std::string::npos ? 3 : slash + 1));
    const std::string suffix = ".service";
    const std::size_t at = unit.find('@');
    if (at == std::string::npos || unit.size() < suffix.size() ||
        unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return "";
    }
    return unit.substr(at + 1, unit.size() - suffix.size() - at - 1);
  }
  return "";
}

namespace {

// An entry nothing would receive is not even put together, only counted.
bool nobody_listens() {
  return current_target == JOURNAL_NONE ||
         (current_target == JOURNAL_SYSLOG && syslog_missing_at_ms >= 0 && !syslog_socket_there());
}

// Formats and masks one entry and hands it to its target.
void journal_formatted(JournalPriority priority, const JournalFields* fields, const char* format,
                       va_list arguments) {
  if (nobody_listens()) {
    if (current_target != JOURNAL_NONE) ++dropped_entries;
    return;
  }
  char text[ENTRY_MAX];
  if (std::vsnprintf(text, sizeof text, format, arguments) >= 0) {
    mask_digits_in_place(text, std::strlen(text));
    deliver(priority, text, fields);
  }
  base::wipe(text, sizeof text);
}

}  // namespace

void journal_with(JournalPriority priority, const JournalFields& fields, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  journal_formatted(priority, &fields, format, arguments);
  va_end(arguments);
}

void journal(JournalPriority priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  journal_formatted(priority, nullptr, format, arguments);
  va_end(arguments);
}

std::string journal_mask_digits(const std::string& text) {
  std::string masked = text;
  mask_digits_in_place(&masked[0], masked.size());
  return masked;
}

}  // namespace velmorad::bridge
