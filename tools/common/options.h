// Command-line reading shared by the stand-ins, through the same reader as the
// bridge's (GNU getopt_long forms), and the number forms their values take.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/command_line.h"

namespace velmorad::tools {

// Reads argv against `options` (the program's own; --help, -h and --version are
// added) and hands every option to `take` in the order given. A mistake prints one
// line and "Try 'PROGRAM --help' for more information." and exits with 2. Then
// --help prints `usage` on standard output and exits with 0, --version the
// program's name and version.
void read_options(const char* program, void (*usage)(FILE* to), const std::vector<base::CommandOption>& options,
                  int argc, char** argv, const std::function<void(const base::CommandWord& word)>& take);

// A value that must not be empty; exits with status 2 and `message` if it is.
std::string option_nonempty(const char* program, const std::string& value, const std::string& message);

// A value of seconds from 0 to 86400; exits with status 2 for anything else.
double option_seconds(const char* program, const char* option, const std::string& value);

// A whole number of 0 or more; exits with status 2 for anything else.
long option_count(const char* program, const char* option, const std::string& value);

// Prints the message and the pointer to --help on standard error, exits with 2.
[[noreturn]] void bad_usage(const char* program, const std::string& message);

bool parse_seconds(const std::string& text, double& out);
bool parse_count(const std::string& text, long& out);

}  // namespace velmorad::tools
