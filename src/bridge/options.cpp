/*
 * Turns the command line into an Options value and tells the caller, through OptionsResult,
 * whether to go on or to exit with a given code. The generic reader splits argv by the table of
 * options; parse_options then copies each word into its field, checks how the options combine, and
 * answers help and version itself. Mistakes go to the error stream, the texts asked for to the
 * output stream.
 */
#include "bridge/options.h"

#include <vector>

#include "base/command_line.h"

#ifndef VELMORAD_VERSION
// Must be a string literal: version_text() joins it to the program name at compile time.
#define VELMORAD_VERSION "0"
#endif

namespace velmorad::bridge {

namespace {

// Numbered from 256, above every one-byte character, so no id can equal a short option letter such
// as 'h'.
enum OptionId {
  OPTION_SETTINGS = 256,
  OPTION_CHECK,
  OPTION_HEADLESS,
  OPTION_HELP,
  OPTION_VERSION,
  OPTION_REPORT,
  OPTION_SINCE,
  OPTION_UNTIL,
  OPTION_LANE,
  OPTION_JOURNAL_DIRECTORY,
};

// The flag after each name says whether the option takes a value. An option added here also needs
// a case in parse_options, or it is accepted and ignored.
const std::vector<base::CommandOption> OPTIONS = {
    {"settings", true, OPTION_SETTINGS},
    {"check", false, OPTION_CHECK},
    {"headless", false, OPTION_HEADLESS},
    {"report", false, OPTION_REPORT},
    {"since", true, OPTION_SINCE},
    {"until", true, OPTION_UNTIL},
    {"lane", true, OPTION_LANE},
    {"journal-directory", true, OPTION_JOURNAL_DIRECTORY},
    {"help", false, OPTION_HELP, 'h'},
    {"version", false, OPTION_VERSION},
};

const char USAGE[] =
    "Usage: velmorad [OPTION]...\n"
    "Bridges a POS terminal on a serial port and a card authorizer that works\n"
    "through files in a transaction directory. Without options it reads VELMORAD.SET\n"
    "in the current directory and runs with its status screen until Alt-Esc.\n"
    "\n"
    "      --settings FILE  read the settings from FILE instead of VELMORAD.SET\n"
    "      --check          report the device, the transaction directory and the\n"
    "                       deadline the bridge would use, with what looks wrong;\n"
    "                       exit 0 when it would start, 1 otherwise\n"
    "      --headless       run without a screen or keyboard, logging only;\n"
    "                       SIGTERM or SIGINT stops it\n"
    "      --report         print, from the journal, a table per lane of the\n"
    "                       transactions accepted and how they ended, with the\n"
    "                       answer time's median, 95th percentile and maximum\n"
    "      --since WHEN     with --report: from WHEN (today, yesterday, YYYY-MM-DD,\n"
    "                       \"YYYY-MM-DD HH:MM:SS\", HH:MM), as journalctl takes it\n"
    "      --until WHEN     with --report: up to WHEN\n"
    "      --lane NAME      with --report: only the lane NAME\n"
    "      --journal-directory DIR\n"
    "                       with --report: read the journal files in DIR\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n";

// One line for the mistake and one pointing at --help, as GNU programs answer.
OptionsResult usage_error(FILE* error_stream, const std::string& message) {
  // The message may quote the user's own argument, so it is passed as data and a % in it is not
  // read as a format.
  std::fprintf(error_stream, "velmorad: %s\n%s\n", message.c_str(), base::try_help_line("velmorad").c_str());
  return OptionsResult{false, EXIT_USAGE};
}

}  // namespace

const char* version_text() { return "velmorad " VELMORAD_VERSION; }

OptionsResult parse_options(int argc, char** argv, Options& out, FILE* out_stream,
                            FILE* error_stream) {
  // Clears what an earlier call left. After a usage error the fields may be partly filled.
  out = Options{};
  if (argc <= 1) return OptionsResult{};
  const base::CommandLine line = base::read_command_line(argc, argv, OPTIONS);
  // Reader errors and stray operands come before help: --help with an unexpected operand is still
  // a usage error.
  if (!line.error.empty()) return usage_error(error_stream, line.error);
  if (!line.operands.empty()) {
    return usage_error(error_stream, "unexpected argument '" + line.operands.front() + "'");
  }
  bool help = false, version = false;
  // Help and version are only noted here, so that the checks below run first. A repeated option
  // keeps its later value: lane A, then lane B, leaves B.
  for (const base::CommandWord& word : line.options) {
    switch (word.id) {
      case OPTION_HELP:
        help = true;
        break;
      case OPTION_VERSION:
        version = true;
        break;
      case OPTION_CHECK:
        out.check = true;
        break;
      case OPTION_HEADLESS:
        out.headless = true;
        break;
      case OPTION_REPORT:
        out.report = true;
        break;
      case OPTION_SINCE:
        out.report_since = word.value;
        break;
      case OPTION_UNTIL:
        out.report_until = word.value;
        break;
      case OPTION_LANE:
        out.report_lane = word.value;
        break;
      case OPTION_JOURNAL_DIRECTORY:
        out.journal_directory = word.value;
        break;
      case OPTION_SETTINGS:
        if (word.value.empty()) return usage_error(error_stream, "--settings needs a file name");
        out.settings_path = word.value;
        break;
    }
  }
  // An empty string stands for "not given", so an empty lane name alone does not call for
  // --report.
  const bool report_part = !out.report_since.empty() || !out.report_until.empty() ||
                           !out.report_lane.empty() || !out.journal_directory.empty();
  if (report_part && !out.report) {
    return usage_error(error_stream, "--since, --until, --lane and --journal-directory go with --report");
  }
  // Help is tested first: with both asked for, only the help is printed.
  if (help) {
    std::fputs(USAGE, out_stream);
    return OptionsResult{false, 0};
  }
  if (version) {
    std::fprintf(out_stream, "%s\n", version_text());
    return OptionsResult{false, 0};
  }
  return OptionsResult{};
}

}  // namespace velmorad::bridge
