// The command line read as GNU programs read it (getopt_long): long options with
// their value after '=' or as the next word, unique abbreviations, "--" ending the
// options. The bridge and the stand-ins read theirs through it, so that all three
// take the same forms and complain about a mistake in the same words.
#pragma once

#include <string>
#include <vector>

namespace velmorad::base {

struct CommandOption {
  const char* name;      // without the leading "--"
  bool takes_value;
  int id;                // what the program calls it: 256 and above, apart from letters
  char short_name = 0;   // 'h' for -h and the like, 0 for none
};

struct CommandWord {
  int id = 0;
  std::string value;  // the option's value, as given
};

struct CommandLine {
  std::vector<CommandWord> options;   // in the order given
  std::vector<std::string> operands;  // the words that are not options
  std::string error;                  // one line saying what is wrong; empty when nothing
};

CommandLine read_command_line(int argc, char** argv, const std::vector<CommandOption>& options);

// "Try 'velmorad --help' for more information."
std::string try_help_line(const char* program);

}  // namespace velmorad::base
