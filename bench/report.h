// The report of a run: every figure with its target and verdict, as a table for
// people and as "name value unit" lines for scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measure.h"
#include "phases.h"
#include "share_phase.h"

namespace velmorad::bench {

// One pass of the interleaved phases: paced, back to back, and the answer without a
// line end, unpinned or with everything pinned to a few CPUs.
struct InterleavedPass {
  std::string pinned_to;           // the CPU list; empty: unpinned
  bool pinned_all = true;          // every thread of every process could be moved
  SubjectRun floor;
  SubjectRun bridge;
  SubjectRun floor_no_line_end;    // paced, the answer without a line end
  SubjectRun bridge_no_line_end;
};

// Everything a run measured, as the report needs it.
struct RunResults {
  std::vector<InterleavedPass> passes;  // unpinned first; its targets hold only if they hold in each
  bool transactions_only = false;
  std::size_t wire_bytes = 0;      // one transaction, both ways
  int bridge_paced_done = 0;       // bridge transactions before the back-to-back phase
  int bridge_all_done = 0;         // and after it
  Memory after_paced;
  Memory after_all;
  Memory after_idle;
  IdleReading idle_empty;
  IdleReading idle_full;
  IdleReading idle_large;          // the large directory, one file changing every second
  IdleReading idle_floor;          // the idle floor on that directory, in the same window
  IdleReading idle_floor_marker;   // its wake and marker's write alone, no watch
  IdleReading idle_floor_wake;     // its wake alone
  int unrelated_files = 0;
  int large_files = 0;
  int large_changes = 0;           // changes made in it over the idle window and its transactions
  std::vector<int64_t> large_relay;
  std::vector<int64_t> no_watch_large_ready;  // the build without inotify, same kind of directory
  ShareResults share;
  bool have_timed_look = false;
  std::vector<int64_t> timed_look_relay;
  int pacing_timeouts = 0;
  int64_t run_ns = 0;
};

// Turns the results into figures with targets and verdicts, prints the table and
// then one "name value unit" line per figure.
void print_report(const RunResults& results);

}  // namespace velmorad::bench
