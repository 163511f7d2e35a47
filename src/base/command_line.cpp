#include "base/command_line.h"

#include <getopt.h>

namespace velmorad::base {

namespace {

// What went wrong with the word getopt_long turned away.
std::string complaint(const std::string& word, int code, int letter,
                      const std::vector<CommandOption>& options) {
  const bool long_word = word.compare(0, 2, "--") == 0;
  if (!long_word) {
    if (code == ':') return std::string("option requires an argument -- '") + static_cast<char>(letter) + "'";
    return std::string("invalid option -- '") + static_cast<char>(letter) + "'";
  }
  const std::string given = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
  int matches = 0;
  const CommandOption* match = nullptr;
  for (const CommandOption& option : options) {
    const std::string name = option.name;
    if (name == given) {
      matches = 1;
      match = &option;
      break;
    }
    if (name.compare(0, given.size(), given) == 0) {
      ++matches;
      match = &option;
    }
  }
  if (matches > 1) return "option '" + word + "' is ambiguous";
  // A value given to an option that takes none: GNU's getopt_long turns it away
  // as unknown ('?'), mingw-w64's as a missing value (':').
  if (matches == 1 && !match->takes_value) return "option '--" + std::string(match->name) + "' takes no argument";
  if (matches == 1 && code == ':') return "option '--" + std::string(match->name) + "' needs an argument";
  return "unrecognized option '" + word + "'";
}

}  // namespace

CommandLine read_command_line(int argc, char** argv, const std::vector<CommandOption>& options) {
  CommandLine line;
  std::vector<struct option> table;
  // The '+' keeps the words in their order; the ':' makes a missing value its own case.
  std::string letters = "+:";
  for (const CommandOption& option : options) {
    table.push_back({option.name, option.takes_value ? required_argument : no_argument, nullptr, option.id});
    if (option.short_name != 0) {
      letters += option.short_name;
      if (option.takes_value) letters += ':';
    }
  }
  table.push_back({nullptr, 0, nullptr, 0});
  // getopt keeps its place in globals: 0 starts it afresh on every call.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int previous = optind == 0 ? 1 : optind;
    const int code = getopt_long(argc, argv, letters.c_str(), table.data(), nullptr);
    if (code == -1) break;
    if (code == '?' || code == ':') {
      line.error = complaint(previous < argc ? argv[previous] : "", code, optopt, options);
      return line;
    }
    CommandWord word;
    word.id = code;
    // A short option comes back as its letter: it stands for its long form.
    for (const CommandOption& option : options) {
      if (option.short_name != 0 && option.short_name == code) word.id = option.id;
    }
    if (optarg != nullptr) word.value = optarg;
    line.options.push_back(word);
  }
  for (int i = optind; i < argc; ++i) line.operands.push_back(argv[i]);
  return line;
}

std::string try_help_line(const char* program) {
  return std::string("Try '") + program + " --help' for more information.";
}

}  // namespace velmorad::base
