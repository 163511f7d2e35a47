#include "bridge/options.h"

#include <getopt.h>

#ifndef VELMORAD_VERSION
#define VELMORAD_VERSION "0"
#endif

namespace velmorad::bridge {

namespace {

enum LongOnly {
  OPTION_SETTINGS = 256,
  OPTION_CHECK,
  OPTION_HEADLESS,
  OPTION_VERSION,
  OPTION_REPORT,
  OPTION_SINCE,
  OPTION_UNTIL,
  OPTION_LANE,
  OPTION_JOURNAL_DIRECTORY,
};

const struct option LONG_OPTIONS[] = {
    {"settings", required_argument, nullptr, OPTION_SETTINGS},
    {"check", no_argument, nullptr, OPTION_CHECK},
    {"headless", no_argument, nullptr, OPTION_HEADLESS},
    {"report", no_argument, nullptr, OPTION_REPORT},
    {"since", required_argument, nullptr, OPTION_SINCE},
    {"until", required_argument, nullptr, OPTION_UNTIL},
    {"lane", required_argument, nullptr, OPTION_LANE},
    {"journal-directory", required_argument, nullptr, OPTION_JOURNAL_DIRECTORY},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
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
    "      --journal-directory DIR  with --report: read the journal files in DIR\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n";

OptionsResult usage_error(FILE* error_stream, const std::string& message) {
  std::fprintf(error_stream, "velmorad: %s\n%s", message.c_str(), USAGE);
  return OptionsResult{false, EXIT_USAGE};
}

}  // namespace

const char* version_text() { return "velmorad " VELMORAD_VERSION; }

OptionsResult parse_options(int argc, char** argv, Options& out, FILE* out_stream,
                            FILE* error_stream) {
  out = Options{};
  if (argc <= 1) return OptionsResult{};
  // getopt keeps its place in globals: 0 starts it afresh on every call. The '+'
  // keeps the arguments in their order; the ':' makes a missing argument its own case.
  optind = 0;
  opterr = 0;
  bool help = false, version = false;
  for (;;) {
    const int previous = optind == 0 ? 1 : optind;
    const int option = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr);
    if (option == -1) break;
    const std::string word = previous < argc ? argv[previous] : "";
    switch (option) {
      case 'h':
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
        out.report_since = optarg;
        break;
      case OPTION_UNTIL:
        out.report_until = optarg;
        break;
      case OPTION_LANE:
        out.report_lane = optarg;
        break;
      case OPTION_JOURNAL_DIRECTORY:
        out.journal_directory = optarg;
        break;
      case OPTION_SETTINGS:
        if (optarg[0] == '\0') return usage_error(error_stream, "--settings needs a file name");
        out.settings_path = optarg;
        break;
      case ':':
        return usage_error(error_stream, "option '" + word + "' needs an argument");
      default:
        // A long option known but given an argument it does not take.
        for (const struct option& known : LONG_OPTIONS) {
          if (known.name != nullptr && known.val == optopt && known.has_arg == no_argument &&
              word.compare(0, 2, "--") == 0) {
            return usage_error(error_stream,
                               std::string("option '--") + known.name + "' takes no argument");
          }
        }
        if (word.compare(0, 2, "--") == 0) {
          return usage_error(error_stream, "unrecognized option '" + word + "'");
        }
        return usage_error(error_stream,
                           std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
    }
  }
  if (optind < argc) {
    return usage_error(error_stream, std::string("unexpected argument '") + argv[optind] + "'");
  }
  const bool report_part = !out.report_since.empty() || !out.report_until.empty() ||
                           !out.report_lane.empty() || !out.journal_directory.empty();
  if (report_part && !out.report) {
    return usage_error(error_stream, "--since, --until, --lane and --journal-directory go with --report");
  }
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
