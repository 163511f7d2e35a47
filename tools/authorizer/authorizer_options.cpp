#include "authorizer/authorizer_options.h"

#include <cstdio>
#include <vector>

#include "common/options.h"

namespace velmorad::authorizer {

namespace {

// The signature has to match the function pointer that read_options() takes. The text is a printf
// format with PROGRAM for its one placeholder, so a literal percent sign added here must be
// doubled.
void usage(FILE* to) {
  std::fprintf(to,
               "Usage: %s [--dir DIR] [--delay SECONDS] [--hold] [--silent]\n"
               "                           [--count N] [--log FILE]\n"
               "\n"
               "A stand-in for the card-authorization program. Watches DIR for the request\n"
               "file ICVER001.REQ (any case), reads and removes it, waits the delay and\n"
               "writes the answer file ICVER001.ANS (under a hidden temporary name, then\n"
               "renamed into place).\n"
               "\n"
               "  --dir DIR        transaction directory (default: the current directory)\n"
               "  --delay SECONDS  time from taking a request to answering it (default 1.0)\n"
               "  --hold           keep ICVER001.HLD in the directory while working\n"
               "  --silent         never take or answer a request: the bridge times it out\n"
               "  --count N        stop after N requests (default 0: until a stop signal)\n"
               "  --log FILE       append the log to FILE instead of standard output\n"
               "  --help           show this text\n"
               "  --version        show the version\n"
               "\n"
               "Decision rule, from the request's double-quoted fields:\n"
               "  the card number (field 4) is not all digits or fails the Luhn check:\n"
               "      declined, \"NDECLINED LUHN\"\n"
               "  the amount (field 6) ends in .01:\n"
               "      declined, \"NDECLINED AMOUNT\"\n"
               "  anything else:\n"
               "      approved, \"Y\" and a six-digit authorization code, e.g. \"Y482913\"\n"
               "\n"
               "Card numbers appear in the log masked, all but their last four digits as '*'.\n"
               "\n"
               "Exit status: 0 after N requests or a stop signal, 2 for bad options or a\n"
               "directory that cannot be used.\n",
               PROGRAM);
}

enum AuthorizerOption { OPTION_DELAY = 256, OPTION_DIR, OPTION_LOG, OPTION_HOLD, OPTION_SILENT, OPTION_COUNT };

const std::vector<base::CommandOption> OPTIONS = {
    {"delay", true, OPTION_DELAY}, {"dir", true, OPTION_DIR},       {"log", true, OPTION_LOG},
    {"hold", false, OPTION_HOLD},  {"silent", false, OPTION_SILENT}, {"count", true, OPTION_COUNT},
};

// Sets the member of `options` that the option names.
void take_option(const base::CommandWord& word, AuthorizerOptions& options) {
  switch (word.id) {
    case OPTION_DELAY:
      options.delay_s = tools::option_seconds(PROGRAM, "--delay", word.value);
      break;
    case OPTION_DIR:
      options.dir = tools::option_nonempty(PROGRAM, word.value, "--dir needs a directory");
      break;
    case OPTION_LOG:
      options.log = tools::option_nonempty(PROGRAM, word.value, "--log needs a file name");
      break;
    case OPTION_HOLD:
      options.hold = true;
      break;
    case OPTION_SILENT:
      options.silent = true;
      break;
    case OPTION_COUNT:
      options.count = tools::option_count(PROGRAM, "--count", word.value);
      break;
  }
}

}  // namespace

AuthorizerOptions parse_options(int argc, char** argv) {
  AuthorizerOptions options;
  tools::read_options(PROGRAM, usage, OPTIONS, argc, argv,
                      [&options](const base::CommandWord& word) { take_option(word, options); });
  return options;
}

}  // namespace velmorad::authorizer
