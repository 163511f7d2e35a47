// Command-line reading shared by the stand-ins: long options given as
// "--name=value" or "--name value", and the number forms they take.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace velmorad::tools {

// Where read_options() is in argv: `name` is the current option without any
// "=value" part, `argument` the word as it was given.
struct OptionReader {
  const char* program = "";
  int argc = 0;
  char** argv = nullptr;
  int index = 0;
  std::string name;
  std::string argument;
  std::string inline_value;
  bool has_inline = false;
};

// The option's value: the part after '=', else the next word (which is then
// used up). Exits with status 2 when there is none.
std::string option_value(OptionReader& reader);

// Hands every option in argv to `take`, which returns false for one that is
// not the program's own; such an option exits with status 2. "--help" and "-h"
// print `usage` on standard output and exit with 0, "--version" the program's
// name and version.
void read_options(const char* program, void (*usage)(FILE* to), int argc, char** argv,
                  const std::function<bool(OptionReader& reader)>& take);

// A value that must not be empty; exits with status 2 and `message` if it is.
std::string option_nonempty(OptionReader& reader, const std::string& message);

// A value of seconds from 0 to 86400; exits with status 2 for anything else.
double option_seconds(OptionReader& reader);

// A whole number of 0 or more; exits with status 2 for anything else.
long option_count(OptionReader& reader);

// Prints the message and a pointer to --help on standard error, exits with 2.
[[noreturn]] void bad_usage(const char* program, const std::string& message);

// Exits with 2 naming the word as it was given.
[[noreturn]] void unknown_option(const OptionReader& reader);

bool parse_seconds(const std::string& text, double& out);
bool parse_count(const std::string& text, long& out);

}  // namespace velmorad::tools
