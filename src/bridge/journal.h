// The bridge's log: start and stop, settings remarks, transactions, the port and
// every error with its path and reason. It never reaches the screen, and no card
// number goes into it beyond its last four digits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velmorad::bridge {

// The priorities of syslog, by the same numbers.
enum JournalPriority {
  JOURNAL_ERR = 3,
  JOURNAL_WARNING = 4,
  JOURNAL_NOTICE = 5,
  JOURNAL_INFO = 6,
  JOURNAL_DEBUG = 7,
};

enum JournalTarget {
  JOURNAL_NONE,             // nothing is written
  JOURNAL_SYSTEMD,          // the journal's own socket (libsystemd)
  JOURNAL_STDERR_PREFIXED,  // standard error, which the journal reads: "<4>text"
  JOURNAL_STDERR,           // standard error, a file or pipe or another terminal: dated lines
  JOURNAL_SYSLOG,           // syslog, facility daemon
};

// What the choice of target looks at, gathered by journal_environment.
struct JournalEnvironment {
  bool headless = false;
  bool have_systemd = false;      // built with libsystemd
  bool journal_stream = false;    // JOURNAL_STREAM names standard error's device and inode
  bool invocation_id = false;     // INVOCATION_ID set: started by the service manager
  bool stderr_open = true;        // standard error is an open descriptor
  bool stderr_is_screen = false;  // standard error is the terminal the screen is drawn on
};

// Looks at the process: the environment and standard error, against the terminal
// the screen uses (`screen_fd`, -1 when there is no screen).
JournalEnvironment journal_environment(bool headless, int screen_fd);
// Under the service manager the journal itself; standard error with priority
// prefixes when the journal reads it and libsystemd is missing; plain standard
// error when it is not the screen's terminal (always when headless); else syslog.
JournalTarget journal_choose_target(const JournalEnvironment& environment);

// The journal's own socket, to which entries go in its native form.
constexpr const char* JOURNAL_SOCKET_PATH = "/run/systemd/journal/socket";

// Opens the target. No write to it ever waits: an entry it cannot take now is
// dropped and counted, and the count goes out before the next entry it takes.
void journal_open(JournalTarget target);
// As journal_open, with the journal's or syslog's socket at `socket_path`.
void journal_open_socket(JournalTarget target, const std::string& socket_path);
// Chooses the target for this process and opens it: the usual start-up call.
JournalTarget journal_open_for(bool headless, int screen_fd);
void journal_close();
JournalTarget journal_target();

// The kinds of event a lane's journal tells apart: each has its own MESSAGE_ID and
// its own explanation in the message catalog, so a day's transactions can be
// counted by field rather than by reading sentences.
enum JournalEvent : uint8_t {
  JOURNAL_EVENT_NONE = 0,              // a plain entry: no id, no fields
  JOURNAL_EVENT_ACCEPTED,              // the request file is in place, ICPROCESS sent
  JOURNAL_EVENT_APPROVED,              // an approving answer relayed
  JOURNAL_EVENT_DECLINED,              // any other answer relayed
  JOURNAL_EVENT_POS_ERROR,             // an answer that could not be read: POS ERROR
  JOURNAL_EVENT_TIMED_OUT,             // TIMEOUT sent, the request withdrawn
  JOURNAL_EVENT_TAKEN_LATE,            // taken by the authorizer, no answer by the deadline
  JOURNAL_EVENT_ANSWER_AFTER_TIMEOUT,  // an answer relayed after TIMEOUT: a possible dispute
  JOURNAL_EVENT_PORT_LOST,
  JOURNAL_EVENT_PORT_BACK,
  JOURNAL_EVENT_DIRECTORY_FAULT,       // the transaction directory fails or stops answering
};

// The fields an entry carries beside its message, as VELMORAD_* in the journal.
// Empty texts and a negative duration are left out. The card is only ever its
// last four digits.
struct JournalFields {
  JournalEvent event = JOURNAL_EVENT_NONE;
  std::string type;          // VELMORAD_TYPE: the request's transaction type
  std::string amount;        // VELMORAD_AMOUNT
  std::string card_last4;    // VELMORAD_CARD_LAST4
  std::string code;          // VELMORAD_CODE: the approval code, when there is one
  int64_t duration_ms = -1;  // VELMORAD_DURATION_MS: from acceptance to the final word
};

// VELMORAD_RESULT for an event of a transaction ("approved", "timeout", ...); null
// for the events that are not a transaction's.
const char* journal_event_result(JournalEvent event);
// MESSAGE_ID of the event: 32 hexadecimal digits, the same in every release and in
// the message catalog; null for JOURNAL_EVENT_NONE.
const char* journal_event_message_id(JournalEvent event);

// VELMORAD_LANE under a template unit: the instance named in /proc/self/cgroup's
// text ("lane1" of velmorad-headless@lane1.service), empty when there is none. A
// lane started otherwise is named by its working directory.
std::string journal_lane_from_cgroup(const std::string& cgroup);

// One entry with its fields, printf-like; masked as journal() masks. The journal's
// socket gets MESSAGE_ID, VELMORAD_LANE, VELMORAD_RESULT and the fields beside the
// message; the other targets the message alone.
void journal_with(JournalPriority priority, const JournalFields& fields, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One entry, printf-like. Any run of 12 or more digits (blanks and dashes between
// them allowed) is masked down to its last four before it goes anywhere.
void journal(JournalPriority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The masking that journal() applies: the digits of a long run but its last four
// become '*'.
std::string journal_mask_digits(const std::string& text);

}  // namespace velmorad::bridge
