// velmorad-bench: runs the real bridge binary on a pseudo-terminal of its own, plays
// the POS on a second pseudo-terminal and an instant authorizer on the transaction
// directory, and measures latency, throughput, CPU, idle CPU and memory. The floor
// of this machine (floors.h) is driven by the same code in blocks that alternate
// with the bridge's, and each target is a ratio from this one run; those blocks run
// unpinned and again pinned to a few CPUs. Then a large
// directory with one file changing every second, an answer without a line end, and
// the bridge on an SMB share on the loopback against a plain poller on the same mount
// (share_phase.h).
//
//   velmorad-bench [--bridge PATH] [--bridge-no-inotify PATH] [--blocks N] [--paced-blocks N]
//                  [--paced N] [--transactions N] [--budget SECONDS] [--idle SECONDS]
//                  [--pin CPUS|off] [--no-share] [--transactions-only]
//
// Exit status 0 when every measurement completed (targets met or not), 1 when a
// subject did not start, a transaction did not complete in time, or the set-up failed.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge_run.h"
#include "io.h"
#include "options.h"
#include "phases.h"
#include "pinning.h"
#include "process.h"
#include "report.h"
#include "share_phase.h"
#include "transaction.h"
#include "unrelated_files.h"

using namespace velmorad::bench;

namespace {

constexpr int LARGE_DIRECTORY_TRANSACTIONS = 50;
constexpr int NO_WATCH_READY_TRANSACTIONS = 30;
// The answer as an authorizer writes it that ends its file without a line end.
constexpr const char* ANSWER_WITHOUT_LINE_END = "\"Y123456\"";

// A bridge started on a transaction directory that already holds `files` unrelated
// files, the authorizer's watch made after them.
Subject start_on_full_directory(const char* label, const std::string& binary, const std::string& work_dir,
                                int files, const Options& options) {
  Subject s = make_subject(label, SUBJECT_BRIDGE, binary, work_dir);
  make_directory(s.work_dir);
  make_directory(s.transaction_dir.substr(0, s.transaction_dir.size() - 1));
  create_unrelated_files(s.transaction_dir, files);
  start_bridge(s, options);
  return s;
}

// Paced latency, then back-to-back throughput and CPU, then answers without a line
// end, the floor and the bridge in alternating blocks; on the first pass memory is
// read after each phase.
void run_pass(const Options& options, Subject& floor, Subject& bridge, InterleavedPass& pass, RunResults& r) {
  const bool first = r.passes.size() == 1;
  const char* on = pass.pinned_to.empty() ? "" : "pinned: ";
  warm_up(floor, options);
  const std::size_t wire_bytes = warm_up(bridge, options);
  if (first) r.wire_bytes = wire_bytes;
  std::printf("%spaced: %d transactions each of floor and bridge in %d alternating blocks\n", on, options.paced,
              options.paced_blocks);
  run_paced_blocks(floor, bridge, options, pass.floor, pass.bridge);
  if (first) {
    r.bridge_paced_done = options.warmup + static_cast<int>(pass.bridge.paced.ready.size());
    r.after_paced = read_memory(bridge.pid);
  }
  std::printf("%sback to back: up to %d transactions each in %d alternating blocks\n", on, options.transactions,
              options.blocks);
  run_back_to_back_blocks(floor, bridge, options, pass.floor, pass.bridge);
  if (first) {
    r.bridge_all_done = r.bridge_paced_done + pass.bridge.b2b.count;
    r.after_all = read_memory(bridge.pid);
  }
  // As many as the paced phase, in blocks as large: the floor's relay median moves by
  // half between blocks of 100 (0.041-0.064 ms, the bridge's 0.050-0.060), so 200 in
  // blocks of 20 put the ratio anywhere from 0.9 to 1.6.
  std::printf("%sanswers without a line end: %d paced transactions each in %d alternating blocks\n", on,
              options.paced, options.paced_blocks);
  floor.answer_text = bridge.answer_text = ANSWER_WITHOUT_LINE_END;
  run_paced_blocks(floor, bridge, options, pass.floor_no_line_end, pass.bridge_no_line_end);
  floor.answer_text = bridge.answer_text = nullptr;
}

// The interleaved phases unpinned, then again with the bench, both subjects and the
// bridge's terminal pinned to a few CPUs (unless left out); a figure holds only if it
// holds both ways. Everything is given its CPUs back afterwards.
void measure_transactions(const Options& options, Subject& floor, Subject& bridge, RunResults& r) {
  r.passes.emplace_back();
  run_pass(options, floor, bridge, r.passes.back(), r);
  if (!options.pinned_pass) return;
  CpuList pinned = last_cpus(3);
  if (!options.pin_cpus.empty() && !parse_cpu_list(options.pin_cpus, pinned)) {
    fail("--pin %s: not a list of CPUs this bench may use (%s)", options.pin_cpus.c_str(), current_cpus().text.c_str());
  }
  const CpuList unpinned = current_cpus();
  const std::vector<pid_t> processes = {getpid(), floor.pid, bridge.pid, bridge.screen.pid};
  r.passes.emplace_back();
  InterleavedPass& pass = r.passes.back();
  pass.pinned_to = pinned.text;
  pass.pinned_all = pin_processes(processes, pinned);
  std::printf("pinned to CPUs %s%s\n", pinned.text.c_str(), pass.pinned_all ? "" : " (not every thread could be moved)");
  run_pass(options, floor, bridge, pass, r);
  pin_processes(processes, unpinned);
}

// The measured bridge on its empty directory, a second one on a directory of
// unrelated files and a third on a large directory where one file changes every
// second, idle over the same window with the idle floor on the large directory;
// then transactions on the large one.
void measure_idle(const Options& options, Subject& bridge, RunResults& r) {
  Subject full = make_subject("idle", SUBJECT_BRIDGE, options.bridge, temp_root() + "/i");
  start_bridge(full, options);
  close_authorizer(full);  // its watch would only fill up with the files below
  close_authorizer(bridge);
  create_unrelated_files(full.transaction_dir, UNRELATED_FILES);
  std::printf("large directory: %d unrelated files\n", LARGE_DIRECTORY_FILES);
  Subject large = start_on_full_directory("large", options.bridge, temp_root() + "/l", LARGE_DIRECTORY_FILES, options);
  DirectoryChanger changer;
  start_changer(changer, large.transaction_dir, LARGE_DIRECTORY_FILES);
  Subject idle_floor = make_subject("idle-floor", SUBJECT_FLOOR, "", temp_root() + "/if");
  start_idle_floor(idle_floor, large.transaction_dir, IDLE_FLOOR_WHOLE, options);
  // Its parts beside it: what the marker alone costs here, and the wake under it.
  Subject marker_floor = make_subject("marker-floor", SUBJECT_FLOOR, "", temp_root() + "/mf");
  start_idle_floor(marker_floor, large.transaction_dir, IDLE_FLOOR_MARKER_ONLY, options);
  Subject wake_floor = make_subject("wake-floor", SUBJECT_FLOOR, "", temp_root() + "/wf");
  start_idle_floor(wake_floor, large.transaction_dir, IDLE_FLOOR_WAKE_ONLY, options);
  std::printf("idle: %.0f s, an empty directory, %d unrelated files and %d with one changing every second, "
              "with the idle floor and its parts on the last, at once\n",
              options.idle_seconds, UNRELATED_FILES, LARGE_DIRECTORY_FILES);
  std::vector<IdleReading> readings;
  measure_idle_set({&bridge, &full, &large, &idle_floor, &marker_floor, &wake_floor}, options.idle_seconds,
                   readings);
  stop_subject(idle_floor);
  stop_subject(marker_floor);
  stop_subject(wake_floor);
  r.idle_empty = readings[0];
  r.idle_full = readings[1];
  r.idle_large = readings[2];
  r.idle_floor = readings[3];
  r.idle_floor_marker = readings[4];
  r.idle_floor_wake = readings[5];
  r.unrelated_files = UNRELATED_FILES;
  r.large_files = LARGE_DIRECTORY_FILES;
  r.after_idle = read_memory(bridge.pid);
  std::printf("large directory: %d paced transactions while a file changes every second\n",
              LARGE_DIRECTORY_TRANSACTIONS);
  large.paced = true;
  for (int i = 0; i < LARGE_DIRECTORY_TRANSACTIONS; ++i) r.large_relay.push_back(run_transaction(large).relay_ns);
  stop_changer(changer);
  r.large_changes = changer.changes;
  r.pacing_timeouts += full.pacing_timeouts + large.pacing_timeouts;
  stop_subject(full);
  stop_subject(large);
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
  std::printf("bridge without inotify: RDY with %d unrelated files, one changing every second\n",
              LARGE_DIRECTORY_FILES);
  Subject large = start_on_full_directory("no-inotify-large", options.bridge_no_inotify, temp_root() + "/nl",
                                          LARGE_DIRECTORY_FILES, options);
  DirectoryChanger changer;
  start_changer(changer, large.transaction_dir, LARGE_DIRECTORY_FILES);
  large.paced = true;
  for (int i = 0; i < NO_WATCH_READY_TRANSACTIONS; ++i) r.no_watch_large_ready.push_back(run_transaction(large).ready_ns);
  stop_changer(changer);
  r.pacing_timeouts += large.pacing_timeouts;
  stop_subject(large);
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

  results.transactions_only = options.transactions_only;
  if (!options.transactions_only) measure_idle(options, bridge, results);
  results.pacing_timeouts += bridge.pacing_timeouts;
  stop_subject(bridge);
  if (!options.transactions_only) {
    measure_timed_looks(options, results);
    if (options.share) run_share_phase(options, results.share);
  }

  results.run_ns = now_ns() - run_start;
  print_report(results);
  for (const InterleavedPass& pass : results.passes) {
    if (pass.bridge.b2b.count < options.transactions) {
      std::printf("note: the back-to-back phase%s stopped after %d transactions each (time budget)\n",
                  pass.pinned_to.empty() ? "" : " pinned", pass.bridge.b2b.count);
    }
  }
  clean_up();
  return 0;
}
