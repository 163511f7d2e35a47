// Settings of one bench run, from the command line.
#pragma once

#include <string>

#ifndef VELMORAD_BENCH_BRIDGE
#define VELMORAD_BENCH_BRIDGE "velmorad"
#endif

namespace velmorad::bench {

struct Options {
  std::string bridge = VELMORAD_BENCH_BRIDGE;
  std::string bridge_no_inotify;      // empty: that measurement is skipped
  int blocks = 10;                    // alternating floor and bridge blocks, back to back
  // The paced phases' blocks: a subject's wake-up latency keeps one of two levels, 10-12 us
  // apart, for about 100 transactions at a time, so blocks of 10 let the floor and the
  // bridge see the same levels; in blocks of 100 the median of each fell on whichever
  // level more of its blocks had, and the ratio moved from 0.9 to 1.3 between runs.
  int paced_blocks = 100;
  int paced = 1000;                   // paced transactions per subject, for latency
  int transactions = 10000;           // back-to-back transactions per subject
  double budget_seconds = 60.0;       // the back-to-back phase stops early past this
  double idle_seconds = 65.0;         // a full directory scan falls inside 60 s
  int no_inotify_transactions = 100;
  double no_inotify_budget_seconds = 20.0;
  int warmup = 20;
  bool share = true;                  // --no-share leaves the SMB share phase out
  int step_timeout_ms = 5000;         // one reply or one answer; generous
  int start_timeout_ms = 10000;
  // The interleaved phases run a second time with the bench and both subjects pinned
  // to these CPUs (a list such as "12-14"); empty: the last three the bench may use.
  std::string pin_cpus;
  bool pinned_pass = true;            // --pin off leaves the pinned pass out
  bool transactions_only = false;     // only the interleaved phases (for a profiler's run)
};

// Parses `--bridge PATH --bridge-no-inotify PATH --blocks N --paced N
// --transactions N --budget SECONDS --idle SECONDS --pin CPUS|off --no-share
// --transactions-only`; a wrong argument prints the usage and exits with 2.
// Relative paths are made absolute.
Options parse_options(int argc, char** argv);

}  // namespace velmorad::bench
