// Where the stand-ins write their lines, and how a line stays one line.
#pragma once

#include <cstdio>
#include <string>

namespace velmorad::tools {

// Standard output when `path` is empty, else `path` opened for appending.
// nullptr, after a message on standard error, when it cannot be opened.
FILE* open_log(const char* program, const std::string& path);

// Closes a log from open_log(); standard output stays open.
void close_log(FILE* log);

// Writes "HH:MM:SS.mmm text" and a line end, and flushes, so that a log file
// can be followed while the program runs.
void log_stamped(FILE* log, const std::string& text);

// Control bytes shown as escapes (\r, \n, \xNN), so that a log line stays one line.
std::string visible(const std::string& text);

}  // namespace velmorad::tools
