/*
 * Walks argv one option at a time and converts option values. read_options() owns an OptionReader
 * and passes it to the program's `take` callback, which fetches a value through the option_
 * functions; these may advance the reader's index past a separate value word. Errors all end in
 * bad_usage(), which exits, so callers need no error path. The parse_ functions instead return
 * false and leave `out` untouched.
 */
#include "common/options.h"

#include <cerrno>
#include <cstdlib>

namespace velmorad::tools {

namespace {

// Moves to the next word of argv; false when there is none left.
bool next_option(OptionReader& reader) {
  // The index starts at 0, so stepping first skips the program's name, and later any value word
  // that option_value() used up.
  if (++reader.index >= reader.argc) return false;
  reader.argument = reader.argv[reader.index];
  reader.name = reader.argument;
  reader.inline_value.clear();
  reader.has_inline = false;
  std::size_t eq = reader.argument.find('=');
  // Only a long option carries its value after '='; a lone word keeps it.
  if (reader.argument.rfind("--", 0) == 0 && eq != std::string::npos) {
    // The split is at the first '=', so "--dir=a=b" gives the name "--dir" and the value "a=b".
    reader.inline_value = reader.argument.substr(eq + 1);
    reader.name = reader.argument.substr(0, eq);
    reader.has_inline = true;
  }
  return true;
}

// `parse` applied to the option's value; exits with 2 saying what it `wants`.
template <typename T>
T parsed_value(OptionReader& reader, bool (*parse)(const std::string&, T&), const char* wants) {
  std::string text = option_value(reader);
  T value{};
  // bad_usage() does not return, so a value is handed back only after `parse` accepted it.
  if (!parse(text, value)) bad_usage(reader.program, reader.name + " wants " + wants + ", not '" + text + "'");
  return value;
}

}  // namespace

void read_options(const char* program, void (*usage)(FILE* to), int argc, char** argv,
                  const std::function<bool(OptionReader& reader)>& take) {
  OptionReader reader;
  reader.program = program;
  reader.argc = argc;
  reader.argv = argv;
  while (next_option(reader)) {
    // These names are tested before `take` is called, so a program cannot give them another
    // meaning.
    if (reader.name == "--help" || reader.name == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (reader.name == "--version") {
      std::printf("%s %s\n", program, VELMORAD_TOOLS_VERSION);
      std::exit(0);
    }
    if (!take(reader)) unknown_option(reader);
  }
}

std::string option_value(OptionReader& reader) {
  // An inline value counts even when empty: "--dir=" yields "" and leaves the next word alone.
  if (reader.has_inline) return reader.inline_value;
  if (reader.index + 1 >= reader.argc) bad_usage(reader.program, "option " + reader.name + " needs a value");
  // The next word is taken whatever it looks like: "--dir --hold" gives the value "--hold" and
  // sets no switch.
  return reader.argv[++reader.index];
}

std::string option_nonempty(OptionReader& reader, const std::string& message) {
  std::string value = option_value(reader);
  if (value.empty()) bad_usage(reader.program, message);
  return value;
}

double option_seconds(OptionReader& reader) { return parsed_value(reader, parse_seconds, "seconds from 0 to 86400"); }

long option_count(OptionReader& reader) { return parsed_value(reader, parse_count, "a whole number of 0 or more"); }

void bad_usage(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
  std::exit(2);
}

void unknown_option(const OptionReader& reader) {
  bad_usage(reader.program, "unknown option '" + reader.argument + "'");
}

bool parse_seconds(const std::string& text, double& out) {
  // Without this check an empty text would pass as 0, since strtod() would stop at once on the
  // terminator.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod() sets errno on a range error but does not clear it, so an old value would spoil the
  // test below.
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // The negated comparison also turns away NaN.
  if (errno != 0 || *end != '\0' || !(value >= 0.0) || value > 86400.0) return false;
  out = value;
  return true;
}

bool parse_count(const std::string& text, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 10 reads "010" as ten; a number too large for long sets errno and is refused, as is
  // trailing text such as "5x".
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return false;
  out = value;
  return true;
}

}  // namespace velmorad::tools
