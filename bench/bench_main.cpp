// velmorad-bench: runs the real bridge binary on a pseudo-terminal of its own, plays
// the POS on a second pseudo-terminal and an instant authorizer on the transaction
// directory, and measures latency, throughput, CPU, idle CPU and memory. The floor
// of this machine (floors.h) is driven by the same code in blocks that alternate
// with the bridge's, and each target is a ratio from this one run.
//
//   velmorad-bench [--bridge PATH] [--bridge-no-inotify PATH] [--blocks N] [--paced N]
//                  [--transactions N] [--budget SECONDS] [--idle SECONDS]
//
// Exit status 0 when every measurement completed (targets met or not), 1 when a
// subject did not start, a transaction did not complete in time, or the set-up failed.

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge_run.h"
#include "io.h"
#include "options.h"
#include "phases.h"
#include "process.h"
#include "report.h"

using namespace velmorad::bench;

namespace {

constexpr int UNRELATED_FILES = 10000;

// UNRELATED_FILES small files that are no exchange files, in `directory`.
void create_unrelated_files(const std::string& directory) {
  for (int i = 0; i < UNRELATED_FILES; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "batch%05d.log", i);
    write_file(directory + name, "unrelated line\r\n");
  }
}

// Paced latency, then back-to-back throughput and CPU, the floor and the bridge in
// alternating blocks; memory is read after each phase.
void measure_transactions(const Options& options, Subject& floor, Subject& bridge, RunResults& r) {
  warm_up(floor, options);
  r.wire_bytes = warm_up(bridge, options);
  std::printf("paced: %d transactions each of floor and bridge in %d alternating blocks\n", options.paced,
              options.blocks);
  run_paced_blocks(floor, bridge, options, r.floor, r.bridge);
  r.bridge_paced_done = options.warmup + static_cast<int>(r.bridge.paced.ready.size());
  r.after_paced = read_memory(bridge.pid);
  std::printf("back to back: up to %d transactions each in %d alternating blocks\n", options.transactions,
              options.blocks);
  run_back_to_back_blocks(floor, bridge, options, r.floor, r.bridge);
  r.bridge_all_done = r.bridge_paced_done + r.bridge.b2b.count;
  r.after_all = read_memory(bridge.pid);
}

// The measured bridge on its empty directory and a second one on a directory of
// unrelated files, idle over the same window.
void measure_idle(const Options& options, Subject& bridge, RunResults& r) {
  Subject full = make_subject("idle", SUBJECT_BRIDGE, options.bridge, temp_root() + "/i");
  start_bridge(full, options);
  close_authorizer(full);  // its watch would only fill up with the files below
  close_authorizer(bridge);
  create_unrelated_files(full.transaction_dir);
  std::printf("idle: %.0f s, an empty directory and %d unrelated files at once\n", options.idle_seconds,
              UNRELATED_FILES);
  measure_idle_pair(bridge, full, options.idle_seconds, r.idle_empty, r.idle_full);
  r.unrelated_files = UNRELATED_FILES;
  r.after_idle = read_memory(bridge.pid);
  r.pacing_timeouts += full.pacing_timeouts;
  stop_subject(full);
}

// The build without inotify, when one was given: its relay latency, paced.
void measure_timed_looks(const Options& options, RunResults& r) {
  r.have_timed_look = !options.bridge_no_inotify.empty();
  if (!r.have_timed_look) return;
  Subject n = make_subject("no-inotify", SUBJECT_BRIDGE, options.bridge_no_inotify, temp_root() + "/n");
  std::printf("bridge without inotify: %s\n", n.binary.c_str());
  start_bridge(n, options);
  r.timed_look_relay = measure_timed_look_relay(n, options);
  r.pacing_timeouts += n.pacing_timeouts;
  stop_subject(n);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  install_stop_signals();
  setvbuf(stdout, nullptr, _IOLBF, 0);

  char root[] = "/tmp/vbench.XXXXXX";
  if (!mkdtemp(root)) fail("mkdtemp: %s", std::strerror(errno));
  set_temp_root(root);
  const int64_t run_start = now_ns();
  RunResults results;

  Subject floor = make_subject("floor", SUBJECT_FLOOR, "", temp_root() + "/f");
  Subject bridge = make_subject("inotify", SUBJECT_BRIDGE, options.bridge, temp_root() + "/b");
  std::printf("bridge: %s\n", bridge.binary.c_str());
  start_floor(floor, options);
  start_bridge(bridge, options);
  measure_transactions(options, floor, bridge, results);
  results.pacing_timeouts += floor.pacing_timeouts;
  stop_subject(floor);

  measure_idle(options, bridge, results);
  results.pacing_timeouts += bridge.pacing_timeouts;
  stop_subject(bridge);
  measure_timed_looks(options, results);

  results.run_ns = now_ns() - run_start;
  print_report(results);
  if (results.bridge.b2b.count < options.transactions) {
    std::printf("note: the back-to-back phase stopped after %d transactions each (time budget)\n",
                results.bridge.b2b.count);
  }
  clean_up();
  return 0;
}
