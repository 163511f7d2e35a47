// The command line: GNU-style options added to the bridge's plain start. Without
// arguments the bridge starts as it always has.
#pragma once

#include <cstdio>
#include <string>

#include "base/settings.h"

namespace velmorad::bridge {

constexpr int EXIT_USAGE = 2;  // a command line the bridge does not understand

struct Options {
  std::string settings_path = base::SETTINGS_FILE_NAME;  // --settings FILE
  bool check = false;     // --check: report what the bridge would use, then end
  bool headless = false;  // --headless: no screen and no keyboard, the journal only
  bool report = false;    // --report: the journal's table of transactions per lane
  std::string report_since, report_until;  // --since WHEN, --until WHEN
  std::string report_lane;                 // --lane NAME
  std::string journal_directory;           // --journal-directory DIR: journal files read instead
};

struct OptionsResult {
  bool run = true;      // false: end at once with `exit_status`
  int exit_status = 0;  // 0 after --help and --version, EXIT_USAGE after a mistake
};

// Reads the command line into `out`. --help and --version print to `out_stream`;
// a mistake prints its message and the usage to `error_stream`.
OptionsResult parse_options(int argc, char** argv, Options& out, FILE* out_stream = stdout,
                            FILE* error_stream = stderr);

// "velmorad 1.0.0"
const char* version_text();

}  // namespace velmorad::bridge
