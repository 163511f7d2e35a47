// The settings check (--check): what the bridge would use and what looks wrong,
// without starting it. Its warnings are also what start-up puts in the journal.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "exchange/probe.h"
#include "bridge/options.h"
#include "link/port.h"

namespace velmorad::bridge {

struct CheckFinding {
  bool stops_start = false;  // the bridge would not start because of it
  std::string text;
};

struct CheckReport {
  base::LinkSettings settings;
  base::SettingsSource source;
  bool settings_read = false;
  std::vector<std::string> facts;  // "Serial device:  /dev/ttyUSB0 (COM1)" and so on
  std::vector<CheckFinding> findings;
  bool would_start = false;
};

// The remarks on the settings file and on the transaction directory (missing, not
// writable, named without its /), one line each: what start-up journals as warnings.
// The directory is looked at here unless `looks` has been taken already.
std::vector<std::string> settings_warnings(const base::LinkSettings& settings,
                                           const base::SettingsSource& source,
                                           const std::vector<base::SettingsNote>& notes,
                                           const exchange::DirectoryLooks* looks = nullptr);

// The line that follows a failed open of the serial device, at start-up as in the
// check: "the serial device /dev/ttyUSB7 cannot be opened: No such file or
// directory". For a permission failure link::port_access_hint has the group.
std::string port_failure_text(const std::string& device, const link::PosPort& port);

// Reads the settings at options.settings_path and looks at the directory and, with
// `open_device`, opens the serial device as start-up would and closes it again.
CheckReport check_settings(const Options& options, bool open_device = true);
void print_check_report(const CheckReport& report, FILE* out);

// --check: the report on `out`; 0 when the bridge would start, 1 otherwise.
int check_settings_report(const Options& options, FILE* out);

}  // namespace velmorad::bridge
