/*
 * Turns argv into an AuthorizerOptions that starts from the struct's defaults. parse_options()
 * lets tools::read_options() walk the words, and that calls take_option() for each option other
 * than the help and version ones. Bad values end the process inside the tools functions, so a
 * returned struct has passed every check made here. When an option that takes a value is repeated,
 * the last one wins.
 */
#include "authorizer/authorizer_options.h"

#include <cstdio>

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

// Sets the member of `options` that the option names; false for a stranger.
bool take_option(tools::OptionReader& reader, AuthorizerOptions& options) {
  // Reading the value may move the reader on: "--delay 2.5" uses up two words, "--delay=2.5" one.
  if (reader.name == "--delay") {
    options.delay_s = tools::option_seconds(reader);
  } else if (reader.name == "--dir") {
    // "--dir=" exits with this message instead of replacing the default "." by an empty path.
    options.dir = tools::option_nonempty(reader, "--dir needs a directory");
  } else if (reader.name == "--log") {
    // An empty log name already means standard output to open_log(), so an empty one given on the
    // command line is refused.
    options.log = tools::option_nonempty(reader, "--log needs a file name");
  } else if (reader.name == "--hold" && !reader.has_inline) {
    // A switch takes no value: "--hold=yes" fails this test, falls through to the last branch and
    // is reported as an unknown option.
    options.hold = true;
  } else if (reader.name == "--silent" && !reader.has_inline) {
    options.silent = true;
  } else if (reader.name == "--count") {
    options.count = tools::option_count(reader);
  } else {
    return false;
  }
  return true;
}

}  // namespace

AuthorizerOptions parse_options(int argc, char** argv) {
  AuthorizerOptions options;
  // Capturing `options` by reference is sound because read_options() makes its calls to the lambda
  // before it returns.
  tools::read_options(PROGRAM, usage, argc, argv,
                      [&options](tools::OptionReader& reader) { return take_option(reader, options); });
  return options;
}

}  // namespace velmorad::authorizer
