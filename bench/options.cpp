/*
 * Builds one Options value from the command line: the struct's defaults stand unless a flag
 * overwrites them, in one pass from left to right, so a repeated flag keeps its last value. Counts
 * and the idle time are raised to at least 1 rather than refused; an unknown flag or a missing
 * value ends in the usage text. Paths are made absolute last, after the flags are read.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmorad::bench {

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: velmorad-bench [--bridge PATH] [--bridge-no-inotify PATH] [--blocks N]\n"
               "                      [--paced-blocks N] [--paced N] [--transactions N] [--budget SECONDS]\n"
               "                      [--idle SECONDS]\n"
               "                      [--pin CPUS|off] [--no-share] [--transactions-only]\n");
  std::exit(2);
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Text without a leading number reads as 0, so "abc", "0" and "-5" all give 1.
int positive(const std::string& value) { return std::max(1, std::atoi(value.c_str())); }

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-share") {
      o.share = false;
      continue;
    }
    if (arg == "--transactions-only") {
      o.transactions_only = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (arg == "--bridge") {
      o.bridge = value;
    } else if (arg == "--bridge-no-inotify") {
      o.bridge_no_inotify = value;
    } else if (arg == "--blocks") {
      o.blocks = positive(value);
    } else if (arg == "--paced-blocks") {
      o.paced_blocks = positive(value);
    } else if (arg == "--paced") {
      o.paced = positive(value);
    } else if (arg == "--transactions") {
      o.transactions = positive(value);
    } else if (arg == "--budget") {
      o.budget_seconds = std::atof(value.c_str());
    } else if (arg == "--pin") {
      o.pinned_pass = value != "off";
      o.pin_cpus = o.pinned_pass ? value : "";
    } else if (arg == "--idle") {
      o.idle_seconds = std::max(1.0, std::atof(value.c_str()));
    } else {
      usage();
    }
  }
  // An empty path stays empty, which keeps the no-inotify measurement skipped; a bare name such as
  // "velmorad" is taken from the working directory, not from PATH.
  o.bridge = absolute(o.bridge);
  o.bridge_no_inotify = absolute(o.bridge_no_inotify);
  return o;
}

}  // namespace velmorad::bench
