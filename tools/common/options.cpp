/*
 * Turns argv into calls of a program's own handler and converts option values to checked numbers.
 * read_options() parses the whole line before it hands out a word, and the option_ helpers can
 * then be used inside that handler. Mistakes end in bad_usage(), which does not return, so code
 * after such a call runs with good input only.
 */
#include "common/options.h"

#include <cerrno>
#include <cstdlib>

namespace velmorad::tools {

namespace {

// read_options() tells these two by id alone, so a program's own options must not use 1000 or
// 1001: they would never reach `take`.
enum CommonOption { OPTION_HELP = 1000, OPTION_VERSION };

// `parse` applied to the option's value; exits with 2 saying what it `wants`.
template <typename T>
T parsed_value(const char* program, const char* option, const std::string& text,
               bool (*parse)(const std::string&, T&), const char* wants) {
  T value{};
  if (!parse(text, value)) bad_usage(program, std::string(option) + " wants " + wants + ", not '" + text + "'");
  return value;
}

}  // namespace

void read_options(const char* program, void (*usage)(FILE* to), const std::vector<base::CommandOption>& options,
                  int argc, char** argv, const std::function<void(const base::CommandWord& word)>& take) {
  std::vector<base::CommandOption> all = options;
  all.push_back({"help", false, OPTION_HELP, 'h'});
  all.push_back({"version", false, OPTION_VERSION});
  const base::CommandLine line = base::read_command_line(argc, argv, all);
  if (!line.error.empty()) bad_usage(program, line.error);
  if (!line.operands.empty()) bad_usage(program, "unexpected argument '" + line.operands.front() + "'");
  bool help = false, version = false;
  // Help and version are only noted here and acted on after the loop. A bad value that makes
  // `take` exit therefore wins over --help, and --help wins over --version, whatever their order.
  for (const base::CommandWord& word : line.options) {
    if (word.id == OPTION_HELP) {
      help = true;
    } else if (word.id == OPTION_VERSION) {
      version = true;
    } else {
      take(word);
    }
  }
  if (help) {
    usage(stdout);
    std::exit(0);
  }
  if (version) {
    std::printf("%s %s\n", program, VELMORAD_TOOLS_VERSION);
    std::exit(0);
  }
}

std::string option_nonempty(const char* program, const std::string& value, const std::string& message) {
  if (value.empty()) bad_usage(program, message);
  return value;
}

double option_seconds(const char* program, const char* option, const std::string& value) {
  return parsed_value(program, option, value, parse_seconds, "seconds from 0 to 86400");
}

long option_count(const char* program, const char* option, const std::string& value) {
  return parsed_value(program, option, value, parse_count, "a whole number of 0 or more");
}

void bad_usage(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s\n", program, message.c_str(), base::try_help_line(program).c_str());
  std::exit(2);
}

// `out` is written only on success. The whole text must be a number: "1.5" passes, while "1.5s"
// leaves `end` at the "s" and is refused.
bool parse_seconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod() sets errno on a range error but does not clear it on success, so an old value would
  // refuse good input.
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
  // Base 10 is fixed, so "010" is ten rather than octal eight, and "0x10" stops at the "x" and is
  // refused.
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return false;
  out = value;
  return true;
}

}  // namespace velmorad::tools
