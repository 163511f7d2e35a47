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

void journal_open(JournalTarget target);
// Chooses the target for this process and opens it: the usual start-up call.
JournalTarget journal_open_for(bool headless, int screen_fd);
void journal_close();
JournalTarget journal_target();

// One entry, printf-like. Any run of 12 or more digits (blanks and dashes between
// them allowed) is masked down to its last four before it goes anywhere.
void journal(JournalPriority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The masking that journal() applies: the digits of a long run but its last four
// become '*'.
std::string journal_mask_digits(const std::string& text);

}  // namespace velmorad::bridge
