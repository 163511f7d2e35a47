// The phases of a run. Latency and throughput are measured in alternating blocks of
// the floor and the bridge within one run, so both see the same machine.
#pragma once

#include <cstdint>
#include <vector>

#include "measure.h"
#include "options.h"
#include "subject.h"

namespace velmorad::bench {

// Paced samples of one subject, in nanoseconds.
struct PacedSamples {
  std::vector<int64_t> ready, accept, relay;
};

// Back-to-back blocks of one subject, added up.
struct BackToBack {
  int count = 0;
  int64_t elapsed_ns = 0;
  long long cpu_ns = 0;          // the subject's run time (schedstat)
  long long drain_cpu_ns = 0;    // the screen drain's, for the bridge
  long long syscalls_read = 0;   // syscr, syscw of the subject
  long long syscalls_write = 0;
  bool cpu_known = true;         // every reading was there
  bool syscalls_known = true;
  uint64_t screen_bytes = 0;
  uint64_t screen_reads = 0;
  std::vector<int64_t> total, ready, accept, relay, cleanup;
};

// The interleaved part of one subject.
struct SubjectRun {
  PacedSamples paced;
  BackToBack b2b;
};

// `options.warmup` back-to-back transactions, which are not counted; returns the
// bytes one transaction puts on the wire.
std::size_t warm_up(Subject& s, const Options& options);

// options.paced transactions of each subject in options.blocks pairs of blocks,
// the floor's block first in every other pair and the bridge's in the rest, each
// step paced.
void run_paced_blocks(Subject& floor, Subject& bridge, const Options& options, SubjectRun& floor_run,
                      SubjectRun& bridge_run);

// Up to options.transactions back-to-back transactions of each subject in
// options.blocks pairs of blocks, which goes first alternating as above; after
// options.budget_seconds no new pair starts.
void run_back_to_back_blocks(Subject& floor, Subject& bridge, const Options& options, SubjectRun& floor_run,
                             SubjectRun& bridge_run);

// CPU of a bridge and of its screen drain over an idle window.
struct IdleReading {
  double seconds = 0;
  CpuShare bridge;
  CpuShare drain;
};

// Every bridge of `subjects` idle over the same window of `seconds` (after a
// second's settling); one reading each, in their order.
void measure_idle_set(const std::vector<Subject*>& subjects, double seconds, std::vector<IdleReading>& readings);

// Paced relay latencies of a bridge that looks at its directory by timer only: at
// least 20, up to options.no_inotify_transactions within its time budget.
std::vector<int64_t> measure_timed_look_relay(Subject& s, const Options& options);

}  // namespace velmorad::bench
