#include "bridge/journal.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifdef VELMORAD_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

#include "base/clock.h"

#ifndef _PATH_LOG
#define _PATH_LOG "/dev/log"
#endif

namespace velmorad::bridge {

namespace {

constexpr std::size_t ENTRY_MAX = 1024;  // longer entries are cut
constexpr int MASK_FROM_DIGITS = 12;     // a run this long could be a card number
constexpr int DIGITS_KEPT = 4;

// The one journal of the process, chosen at start-up.
JournalTarget current_target = JOURNAL_NONE;

// While nothing provides the syslog socket, syslog() tries to connect afresh for
// every entry (a socket, a connect that fails, a close), and the entry is lost all
// the same. The socket's absence is then looked at again at most this often.
constexpr int64_t SYSLOG_LOOK_MS = 10000;
int64_t syslog_missing_at_ms = -1;  // when the socket was last found missing

bool syslog_socket_there() {
  const int64_t now = base::ms_clock();
  if (syslog_missing_at_ms >= 0 && now - syslog_missing_at_ms < SYSLOG_LOOK_MS) return false;
  struct stat st {};
  if (stat(_PATH_LOG, &st) == 0 && S_ISSOCK(st.st_mode)) {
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

void write_all(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a log that cannot be written is given up, not waited on
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void write_stderr_line(JournalPriority priority, const char* text, bool prefixed) {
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
  if (length > 0) {
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) {
      size = sizeof line - 1;
      line[size - 1] = '\n';
    }
    write_all(STDERR_FILENO, line, size);
  }
  explicit_bzero(line, sizeof line);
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
  journal_close();
  current_target = target;
  if (target == JOURNAL_SYSLOG) {
    openlog("velmorad", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog_missing_at_ms = -1;
    syslog_socket_there();
  }
}

JournalTarget journal_open_for(bool headless, int screen_fd) {
  const JournalTarget target = journal_choose_target(journal_environment(headless, screen_fd));
  journal_open(target);
  return target;
}

void journal_close() {
  if (current_target == JOURNAL_SYSLOG) closelog();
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

void journal_with(JournalPriority priority, const JournalFields& fields, const char* format, ...) {
  // The fields go out beside the message once the journal target takes them; until
  // then the message alone.
  (void)fields;
  if (current_target == JOURNAL_NONE) return;
  char text[ENTRY_MAX];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  journal(priority, "%s", text);
  explicit_bzero(text, sizeof text);
}

void journal(JournalPriority priority, const char* format, ...) {
  if (current_target == JOURNAL_NONE) return;
  // An entry nothing would receive is not even put together.
  if (current_target == JOURNAL_SYSLOG && syslog_missing_at_ms >= 0 && !syslog_socket_there()) return;
  char text[ENTRY_MAX];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  mask_digits_in_place(text, std::strlen(text));
  switch (current_target) {
    case JOURNAL_SYSTEMD:
#ifdef VELMORAD_HAVE_SYSTEMD
      sd_journal_print(static_cast<int>(priority), "%s", text);
#endif
      break;
    case JOURNAL_STDERR_PREFIXED:
      write_stderr_line(priority, text, true);
      break;
    case JOURNAL_STDERR:
      write_stderr_line(priority, text, false);
      break;
    case JOURNAL_SYSLOG:
      // Once found, the socket is not looked for again: syslog keeps its
      // connection and reports nothing back.
      syslog(static_cast<int>(priority), "%s", text);
      break;
    case JOURNAL_NONE:
      break;
  }
  explicit_bzero(text, sizeof text);
}

std::string journal_mask_digits(const std::string& text) {
  std::string masked = text;
  mask_digits_in_place(&masked[0], masked.size());
  return masked;
}

}  // namespace velmorad::bridge
