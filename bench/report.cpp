/*
 * Turns the raw samples and readings of a run into a flat list of named figures, some with a
 * target and a verdict, and prints that list to standard output. print_report calls the add_
 * functions in the order of the table; they reduce samples with stats_of and append rows, and
 * add_pass first collects a pass in a list of its own so that it can rename a pinned one. Only
 * then does print_figures write the table, the totals and the name-value lines. Many target texts
 * are written separately from the bounds they describe, so a change to one needs the other.
 */
#include "report.h"

#include <cstdio>
#include <string>

#include "process.h"

namespace velmorad::bench {

namespace {

// NO_TARGET counts neither as met nor as missed, in the totals or in the comparison of unpinned
// and pinned figures.
enum Verdict { NO_TARGET = -1, MISSED = 0, MET = 1 };

// One row of the report. The name is a key kept without spaces: it opens the name-value line, and
// print_held_both_ways pairs a pinned figure with its unpinned one by it. The label is for the
// table only, where two leading spaces mark a row that details the ones above it.
struct Figure {
  std::string name;
  double value;
  std::string unit;
  std::string label;
  std::string target;  // empty: no target
  Verdict verdict;
};

using Figures = std::vector<Figure>;

// Declared ahead because add_share formats a time inside a label.
std::string format_value(double value, const std::string& unit);

constexpr double BAUD = 9600.0;
constexpr double BITS_PER_BYTE = 10.0;
// The bound of both memory targets; their printed text "< 8192 kB" is spelled out separately in
// add_memory.
constexpr long MEMORY_LIMIT_KB = 8192;

// One figure; a target comes with its verdict.
void add(Figures& f, const std::string& name, double value, const std::string& unit, const std::string& label,
         const std::string& target = "", Verdict verdict = NO_TARGET) {
  f.push_back({name, value, unit, label, target, verdict});
}

Verdict verdict_of(bool met) { return met ? MET : MISSED; }

// A zero or negative divisor gives 0, not infinity, so a phase without transactions still prints.
// As 0 would pass an upper bound, add_ratio checks the divisor before it judges.
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// bridge / floor against a bound: at most `bound` (latency, CPU) or at least it (rate).
void add_ratio(Figures& f, const std::string& name, const std::string& label, double bridge, double floor,
               double bound, bool at_most) {
  double r = ratio(bridge, floor);
  char target[32];
  std::snprintf(target, sizeof target, "%s %.2fx", at_most ? "<=" : ">=", bound);
  // The unrounded ratio is judged. With a bound of 1.10, a bridge at 0.36 ms against a floor of
  // 0.30 ms gives 1.200 and misses; a floor of 0 misses too, since its ratio of 0 would otherwise
  // pass as the best possible.
  add(f, name, r, "x", label, target, verdict_of(floor > 0 && (at_most ? r <= bound : r >= bound)));
}

// Floor and bridge medians and p99s of one paced step, and their two ratios.
void add_paced_step(Figures& f, const char* step, const char* floor_name, const std::vector<int64_t>& floor_samples,
                    const std::vector<int64_t>& bridge_samples, double median_bound) {
  const Stats fl = stats_of(floor_samples), br = stats_of(bridge_samples);
  const std::string s = step;
  add(f, "floor_" + s + "_median", fl.median_ms, "ms", std::string("floor: ") + floor_name + ", median");
  add(f, "floor_" + s + "_p99", fl.p99_ms, "ms", std::string("floor: ") + floor_name + ", p99");
  add(f, s + "_latency_median", br.median_ms, "ms", s + " latency, median");
  add(f, s + "_latency_p99", br.p99_ms, "ms", s + " latency, p99");
  add_ratio(f, s + "_ratio_median", s + " / floor, median", br.median_ms, fl.median_ms, median_bound, true);
  add_ratio(f, s + "_ratio_p99", s + " / floor, p99", br.p99_ms, fl.p99_ms, 1.5, true);
}

// Nanoseconds over `count` transactions, in ms each.
double per_transaction_ms(long long ns, int count) {
  return count > 0 ? ns_to_ms(ns) / count : 0;
}

// Floors, latencies and ratios of the three paced steps.
void add_paced(Figures& f, const InterleavedPass& r) {
  // The bridge's sample count stands for both, since the phases give the two blocks of a pair the
  // same count.
  add(f, "transactions_paced", static_cast<double>(r.bridge.paced.ready.size()), "count",
      "paced transactions, each of floor and bridge");
  add_paced_step(f, "ready", "responder + one look (RDY)", r.floor.paced.ready, r.bridge.paced.ready, 1.1);
  add_paced_step(f, "accept", "file-writing responder", r.floor.paced.accept, r.bridge.paced.accept, 1.1);
  add_paced_step(f, "relay", "inotify relay", r.floor.paced.relay, r.bridge.paced.relay, 1.1);
}

// Throughput, transaction time, CPU (bridge, terminal, floor) and system calls.
void add_back_to_back(Figures& f, const RunResults& r, const InterleavedPass& pass) {
  const BackToBack& fb = pass.floor.b2b;
  const BackToBack& bb = pass.bridge.b2b;
  // The mean comes from the blocks' elapsed time, not from the samples in total, so the little
  // that passes between two transactions is in it.
  const double floor_ms = per_transaction_ms(fb.elapsed_ns, fb.count);
  const double bridge_ms = per_transaction_ms(bb.elapsed_ns, bb.count);
  add(f, "transactions_back_to_back", bb.count, "count", "back-to-back transactions, each");
  add(f, "floor_transactions_per_second", ratio(1000.0, floor_ms), "1/s", "floor: transactions per second");
  add(f, "transactions_per_second", ratio(1000.0, bridge_ms), "1/s", "transactions per second");
  // A rate is better when higher, so the test is turned round: 2.0 ms at the floor and 2.1 ms for
  // the bridge are 500 and 476.2 a second, a ratio of 0.952 that meets 0.95. The bridge may thus
  // take about 5 % longer.
  add_ratio(f, "throughput_ratio", "throughput / floor", ratio(1000.0, bridge_ms), ratio(1000.0, floor_ms), 0.95,
            false);
  const Stats ft = stats_of(fb.total), bt = stats_of(bb.total);
  add(f, "floor_transaction_time_p99", ft.p99_ms, "ms", "floor: time per transaction, p99");
  add(f, "transaction_time", bridge_ms, "ms", "time per transaction, mean");
  add(f, "transaction_time_p99", bt.p99_ms, "ms", "time per transaction, p99");
  add_ratio(f, "transaction_time_ratio_p99", "transaction time / floor, p99", bt.p99_ms, ft.p99_ms, 1.5, true);

  // For 96 bytes this is 96 * 10 / 9600 s, or 100 ms, and the bridge must then stay under 0.5 ms
  // to meet the 0.5 % target below.
  const double wire_ms = static_cast<double>(r.wire_bytes) * BITS_PER_BYTE / BAUD * 1000.0;
  add(f, "wire_time_9600", wire_ms, "ms", "wire time at 9600 baud (bytes both ways)");
  const double share = 100.0 * ratio(bridge_ms, wire_ms);
  add(f, "bridge_share", share, "%", "transaction time / wire time", "< 0.5 %", verdict_of(share < 0.5));

  // One unreadable run time in any block clears the flag for good, and its -1 has then gone into
  // the summed differences, so the CPU rows are left out as a group.
  if (fb.cpu_known && bb.cpu_known) {
    const double floor_cpu = per_transaction_ms(fb.cpu_ns, fb.count);
    const double bridge_cpu = per_transaction_ms(bb.cpu_ns, bb.count);
    const double drain_cpu = per_transaction_ms(bb.drain_cpu_ns, bb.count);
    add(f, "floor_cpu_per_transaction", floor_cpu, "ms", "floor: CPU per transaction");
    add(f, "bridge_cpu_per_transaction", bridge_cpu, "ms", "bridge CPU per transaction");
    add_ratio(f, "cpu_ratio", "bridge CPU / floor CPU", bridge_cpu, floor_cpu, 1.2, true);
    add(f, "terminal_cpu_per_transaction", drain_cpu, "ms", "  terminal (screen drain) CPU per transaction");
    add(f, "bridge_terminal_cpu_per_transaction", bridge_cpu + drain_cpu, "ms", "  bridge + terminal CPU");
    add(f, "bridge_terminal_cpu_ratio", ratio(bridge_cpu + drain_cpu, floor_cpu), "x",
        "  bridge + terminal CPU / floor CPU");
    add(f, "bridge_cpu_share", 100.0 * ratio(bridge_cpu, wire_ms), "%", "  bridge CPU / wire time");
  }
  const double count = bb.count > 0 ? bb.count : 1;
  add(f, "screen_bytes_per_transaction", static_cast<double>(bb.screen_bytes) / count, "n",
      "  screen bytes per transaction");
  add(f, "screen_reads_per_transaction", static_cast<double>(bb.screen_reads) / count, "n",
      "  terminal reads with bytes per transaction");
  if (fb.syscalls_known && bb.syscalls_known) {
    const double floor_count = fb.count > 0 ? fb.count : 1;
    add(f, "floor_write_calls_per_transaction", static_cast<double>(fb.syscalls_write) / floor_count, "n",
        "  floor: write calls per transaction");
    add(f, "write_calls_per_transaction", static_cast<double>(bb.syscalls_write) / count, "n",
        "  bridge write calls per transaction");
    add(f, "floor_read_calls_per_transaction", static_cast<double>(fb.syscalls_read) / floor_count, "n",
        "  floor: read calls per transaction");
    add(f, "read_calls_per_transaction", static_cast<double>(bb.syscalls_read) / count, "n",
        "  bridge read calls per transaction");
  }
  // Where the time of a back-to-back transaction goes, for both.
  for (const auto& [subject, run] : {std::pair<std::string, const BackToBack*>{"floor", &fb}, {"bridge", &bb}}) {
    // The names come out as floor_b2b_ready_median, bridge_b2b_total_median and so on, ten rows in
    // all. The samples are held by reference, as they stay in the pass for as long as this loop
    // runs.
    const struct {
      const char* step;
      const std::vector<int64_t>& samples;
    } steps[] = {{"ready", run->ready}, {"accept", run->accept}, {"relay", run->relay},
                 {"cleanup", run->cleanup}, {"total", run->total}};
    for (const auto& step : steps) {
      add(f, subject + "_b2b_" + step.step + "_median", stats_of(step.samples).median_ms, "ms",
          "  " + subject + ": " + step.step + " back to back, median");
    }
  }
  const Stats relay = stats_of(bb.relay);
  add(f, "relay_latency_b2b_p99", relay.p99_ms, "ms", "  relay back to back, p99");
  add(f, "relay_latency_b2b_max", relay.max_ms, "ms", "  relay back to back, max");
}

// The relay of the build that only looks by timer.
void add_timed_look(Figures& f, const RunResults& r) {
  // With no samples stats_of gives 0 ms, which would meet the target, so the rows are left out
  // when this was not measured.
  if (!r.have_timed_look) return;
  const Stats off = stats_of(r.timed_look_relay);
  add(f, "relay_latency_noinotify_median", off.median_ms, "ms", "relay latency, inotify off, median", "< 100 ms",
      verdict_of(off.median_ms < 100));
  add(f, "relay_latency_noinotify_p99", off.p99_ms, "ms", "relay latency, inotify off, p99");
  add(f, "noinotify_transactions", static_cast<double>(off.count), "count", "transactions measured, inotify off");
}

// Idle CPU of both bridges and their terminals.
void add_idle(Figures& f, const RunResults& r) {
  add(f, "idle_seconds", r.idle_empty.seconds, "s", "idle window (both directories at once)");
  add(f, "idle_cpu_empty", r.idle_empty.bridge.percent(), "%", "idle CPU, empty directory", "< 0.1 %",
      verdict_of(r.idle_empty.bridge.percent() < 0.1));
  // percent() prefers the schedstat figure; this row shows the coarser count beside it. At 100
  // ticks a second, one tick in a window of 65 s is already 0.015 %.
  add(f, "idle_cpu_empty_stat", r.idle_empty.bridge.tick_percent, "%", "  the same from utime+stime (ticks)");
  add(f, "idle_terminal_cpu_empty", r.idle_empty.drain.percent(), "%", "  terminal (screen drain) meanwhile");
  char label[64];
  std::snprintf(label, sizeof label, "idle CPU, %d unrelated files", r.unrelated_files);
  // The name says 10000 whatever the run used; the label carries the real number of files.
  add(f, "idle_cpu_10000_files", r.idle_full.bridge.percent(), "%", label, "< 0.5 %",
      verdict_of(r.idle_full.bridge.percent() < 0.5));
  add(f, "idle_cpu_10000_files_stat", r.idle_full.bridge.tick_percent, "%", "  the same from utime+stime (ticks)");
  add(f, "idle_terminal_cpu_10000_files", r.idle_full.drain.percent(), "%", "  terminal (screen drain) meanwhile");
}

// Percent of a core, or -1 when unknown, against an upper bound.
void add_cpu(Figures& f, const std::string& name, const std::string& label, const CpuShare& cpu, double bound) {
  char target[32];
  std::snprintf(target, sizeof target, "<= %g %%", bound);
  // percent() is -1 when neither reading was there; the test against 0 makes that a miss instead
  // of a very good result.
  add(f, name, cpu.percent(), "%", label, target, verdict_of(cpu.percent() >= 0 && cpu.percent() <= bound));
}

// The large directory with one file changing every second: idle CPU, relay, and RDY
// of the build without inotify.
void add_large_directory(Figures& f, const RunResults& r) {
  char label[96];
  std::snprintf(label, sizeof label, "idle CPU, %d files, one changing each second", r.large_files);
  add(f, "idle_cpu_large", r.idle_large.bridge.percent(), "%", label);
  add(f, "idle_cpu_large_stat", r.idle_large.bridge.tick_percent, "%", "  the same from utime+stime (ticks)");
  add(f, "idle_floor_cpu_large", r.idle_floor.bridge.percent(), "%",
      "  idle floor there, same window");
  // Held as a ratio: what a wake and a terminal write cost moves with the machine.
  add_ratio(f, "idle_cpu_large_ratio", "idle there / idle floor", r.idle_large.bridge.percent(),
            r.idle_floor.bridge.percent(), 2.0, true);
  // The rows nest: the whole floor less this one is what the directory watch costs, and this one
  // less the wake alone is what the marker's write costs. With 0.030, 0.020 and 0.012 % that makes
  // 0.010 for the watch and 0.008 for the write.
  add(f, "idle_floor_marker_cpu", r.idle_floor_marker.bridge.percent(), "%",
      "  of it, the wake and the marker's write");
  add(f, "idle_floor_wake_cpu", r.idle_floor_wake.bridge.percent(), "%", "  of it, the wake alone");
  add(f, "large_changes", r.large_changes, "count", "  files changed meanwhile (idle and transactions)");
  const Stats relay = stats_of(r.large_relay);
  add(f, "large_relay_median", relay.median_ms, "ms", "  relay there, median (paced)");
  // An empty sample set has a maximum of 0, so the count is checked before the bound; the same
  // holds for the share's relay targets.
  add(f, "large_relay_max", relay.max_ms, "ms", "relay max, large directory", "<= 5 ms",
      verdict_of(relay.count > 0 && relay.max_ms <= 5));
  add(f, "large_transactions", static_cast<double>(relay.count), "count", "  transactions there");
  // These two rows have their own samples; without them they are dropped rather than shown as 0
  // ms, which would meet the target.
  if (r.no_watch_large_ready.empty()) return;
  const Stats ready = stats_of(r.no_watch_large_ready);
  add(f, "no_watch_large_ready_median", ready.median_ms, "ms", "RDY, inotify off, large directory, median",
      "<= 2 ms", verdict_of(ready.median_ms <= 2));
  add(f, "no_watch_large_ready_max", ready.max_ms, "ms", "  the same, max");
}

// The answer without a line end against the relay floor for the same file.
void add_no_line_end(Figures& f, const InterleavedPass& r) {
  const Stats fl = stats_of(r.floor_no_line_end.paced.relay), br = stats_of(r.bridge_no_line_end.paced.relay);
  add(f, "floor_relay_no_line_end_median", fl.median_ms, "ms", "floor: relay, answer without line end");
  add(f, "relay_no_line_end_median", br.median_ms, "ms", "relay, answer without line end, median");
  add(f, "relay_no_line_end_max", br.max_ms, "ms", "  the same, max");
  add_ratio(f, "relay_no_line_end_ratio", "relay without line end / floor", br.median_ms, fl.median_ms, 1.2, true);
}

// The SMB share, per directory: relay, busy test, RDY against the fresh check, CPU
// and listings.
void add_share(Figures& f, const RunResults& r) {
  const ShareResults& share = r.share;
  if (!share.skipped.empty() || share.cases.empty()) {
    add(f, "share_skipped", 1, "count", "share phase skipped: " + share.skipped.substr(0, 60));
    return;
  }
  for (const ShareCase& c : share.cases) {
    const std::string n = std::to_string(c.unrelated);
    const std::string on = "share " + n + ": ";
    add(f, "share_" + n + "_listing", ns_to_ms(c.listing_ns), "ms",
        on + "one listing (" + std::to_string(c.listed) + " entries)");
    const Stats relay = stats_of(c.relay), p1 = stats_of(c.poller_1ms), p25 = stats_of(c.poller_25ms);
    add(f, "share_" + n + "_poller_1ms_median", p1.median_ms, "ms", on + "floor: stat every 1 ms, median");
    add(f, "share_" + n + "_poller_1ms_max", p1.max_ms, "ms", on + "floor: stat every 1 ms, max");
    add(f, "share_" + n + "_poller_25ms_median", p25.median_ms, "ms", on + "floor: stat every 25 ms, median");
    add(f, "share_" + n + "_poller_25ms_max", p25.max_ms, "ms", on + "floor: stat every 25 ms, max");
    add(f, "share_" + n + "_relay_median", relay.median_ms, "ms", on + "relay, median", "<= 30 ms",
        verdict_of(relay.count > 0 && relay.median_ms <= 30));
    add(f, "share_" + n + "_relay_max", relay.max_ms, "ms", on + "relay, max", "<= 100 ms",
        verdict_of(relay.count > 0 && relay.max_ms <= 100));
    add(f, "share_" + n + "_relays", static_cast<double>(relay.count), "count", on + "transactions");
    for (const BusyTrials& b : c.busy) {
      // The last three characters of the file's name, so the name must have at least three. They
      // tell the trials of one case apart in the figure's name.
      const std::string ext = b.name.substr(b.name.size() - 3);
      // Only the wording of the target depends on this; the verdict asks for every trial to be
      // busy either way.
      const bool own = ext != "XYZ";
      char label[96];
      std::snprintf(label, sizeof label, "%sBUSY, %s made %d ms before (%d/%d)", on.c_str(), b.name.c_str(),
                    b.lead_ms, b.busy, b.trials);
      // 19 busy out of 20 print 95 % and miss; no trials at all print 0 % and miss too.
      add(f, "share_" + n + "_busy_" + ext, b.trials ? 100.0 * b.busy / b.trials : 0, "%", label,
          own ? "every time" : "within 5 s", verdict_of(b.trials > 0 && b.busy == b.trials));
    }
    const Stats ready = stats_of(c.ready), fresh = stats_of(c.fresh_check);
    add(f, "share_" + n + "_fresh_check_median", fresh.median_ms, "ms", on + "floor: three fresh stats, median");
    add(f, "share_" + n + "_ready_median", ready.median_ms, "ms", on + "RDY -> ICOK, median");
    add_ratio(f, "share_" + n + "_ready_ratio", on + "RDY / fresh check, median", ready.median_ms,
              fresh.median_ms, 1.5, true);
    add(f, "share_" + n + "_stray_lines", c.stray_lines, "count", on + "POS lines that answered nothing");
    add_cpu(f, "share_" + n + "_cpu_waiting", on + "CPU, a request waiting 30 s", c.waiting_cpu, 1.0);
    add_cpu(f, "share_" + n + "_cpu_idle", on + "CPU, idle 30 s", c.idle_cpu, 0.1);
    if (c.listings >= 0) {
      // The mean gap between listings; a single one (or none) in the window counts
      // as one window apart.
      const double gap = c.listings > 1 ? c.listing_span_seconds / static_cast<double>(c.listings - 1)
                                        : c.listing_seconds;
      add(f, "share_" + n + "_idle_listings", static_cast<double>(c.listings), "count",
          on + "listings idle in " + format_value(c.listing_seconds, "s") + " s");
      // Seven listings spread over 36 s have six gaps of 6.0 s each. The test is against 4.95, the
      // lowest value that prints as 5.0, so the printed gap and the printed target agree.
      add(f, "share_" + n + "_idle_listing_gap", gap, "s", on + "  mean time between listings idle", ">= 5 s",
          verdict_of(gap >= 4.95));
      add(f, "share_" + n + "_idle_getdents", static_cast<double>(c.getdents_calls), "count",
          on + "  getdents64 calls meanwhile");
    }
  }
}

// Peak and resident memory, and growth over the back-to-back phase.
void add_memory(Figures& f, const RunResults& r) {
  // The kernel keeps VmHWM as a high-water mark, so one reading covers everything before it;
  // after_all is the fallback when after_idle holds no reading.
  const Memory& peak = r.after_idle.hwm_kb >= 0 ? r.after_idle : r.after_all;
  add(f, "peak_rss", static_cast<double>(peak.hwm_kb), "kB", "peak resident memory (VmHWM)", "< 8192 kB",
      verdict_of(peak.hwm_kb >= 0 && peak.hwm_kb < MEMORY_LIMIT_KB));
  char label[64];
  std::snprintf(label, sizeof label, "resident after %d (VmRSS)", r.bridge_paced_done);
  // The name says 1000 whatever the run did; the label gives the real count. add copies the label
  // into a string, so the buffer can be filled again below.
  add(f, "rss_after_1000", static_cast<double>(r.after_paced.rss_kb), "kB", label);
  std::snprintf(label, sizeof label, "resident after %d (VmRSS)", r.bridge_all_done);
  add(f, "rss_after_all", static_cast<double>(r.after_all.rss_kb), "kB", label, "< 8192 kB",
      verdict_of(r.after_all.rss_kb >= 0 && r.after_all.rss_kb < MEMORY_LIMIT_KB));
  const long growth = r.after_all.rss_kb - r.after_paced.rss_kb;
  std::snprintf(label, sizeof label, "resident growth %d -> %d", r.bridge_paced_done, r.bridge_all_done);
  // Shorter runs show their growth without a target: with 2000 transactions in all, the row counts
  // neither as met nor as missed.
  const bool judged = r.bridge_all_done >= 10000 && r.bridge_paced_done >= 1000;
  add(f, "rss_growth", static_cast<double>(growth), "kB", label, judged ? "0 kB" : "",
      judged ? verdict_of(growth <= 0) : NO_TARGET);
}

// The figures of one interleaved pass; those of a pinned pass are named and labelled
// as such, with their own verdicts, so that a target counts as met only if it is met
// in both.
void add_pass(Figures& f, const RunResults& r, const InterleavedPass& pass) {
  // A list of its own, so that the renaming below touches this pass alone and not the figures
  // already in f.
  Figures figures;
  add_paced(figures, pass);
  add_back_to_back(figures, r, pass);
  add_no_line_end(figures, pass);
  if (!pass.pinned_to.empty()) {
    const std::string on = "pinned " + pass.pinned_to + (pass.pinned_all ? "" : " (in part)") + ": ";
    for (Figure& figure : figures) {
      // The prefix goes in after the leading spaces so that the indentation survives: "  relay
      // back to back, p99" becomes "  pinned 12-14: relay back to back, p99". A label of spaces
      // only would get it at the front.
      const std::size_t indent = figure.label.find_first_not_of(' ');
      // print_held_both_ways strips exactly this prefix to find the unpinned figure, so the two
      // spellings must agree.
      figure.name = "pinned_" + figure.name;
      figure.label.insert(indent == std::string::npos ? 0 : indent, on);
    }
  }
  f.insert(f.end(), figures.begin(), figures.end());
}

// The value with the precision its unit deserves.
std::string format_value(double value, const std::string& unit) {
  char text[64];
  if (unit == "kB" || unit == "count") {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (unit == "%") {
    std::snprintf(text, sizeof text, "%.4f", value);
  } else if (unit == "x") {
    std::snprintf(text, sizeof text, "%.3f", value);  // a verdict at 1.10x must show why
  } else if (unit == "n") {
    std::snprintf(text, sizeof text, "%.2f", value);
  } else if (unit == "1/s" || unit == "s") {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.3f", value);
  }
  return text;
}

// The targets of the interleaved phases that were met unpinned and pinned alike, and
// those missed either way, by name: a figure counts only if it holds both ways.
void print_held_both_ways(const Figures& figures) {
  const std::string pinned = "pinned_";
  int targets = 0, held = 0;
  std::string missed;
  for (const Figure& f : figures) {
    // Starts from the pinned figures that have a target; figures from outside the passes have no
    // pinned name and are not compared.
    if (f.verdict == NO_TARGET || f.name.compare(0, pinned.size(), pinned) != 0) continue;
    const std::string name = f.name.substr(pinned.size());
    for (const Figure& unpinned : figures) {
      if (unpinned.name != name) continue;
      ++targets;
      // A target met in one pass and missed in the other lands in the list after "not:", just like
      // one missed in both.
      if (unpinned.verdict == MET && f.verdict == MET) {
        ++held;
      } else {
        missed += " " + name;
      }
    }
  }
  if (targets == 0) return;
  std::printf("held unpinned and pinned: %d of %d%s%s\n", held, targets, missed.empty() ? "" : "; not:",
              missed.c_str());
}

// The table, the count of targets met and missed, then the name-value lines.
void print_figures(const Figures& figures) {
  std::printf("\n%-60s %14s  %-12s %s\n", "figure", "value", "target", "");
  std::printf("%s\n", std::string(98, '-').c_str());
  int met = 0, missed = 0;
  for (const Figure& f : figures) {
    // The units "count" and "n" mainly choose the precision; the table leaves them out, the
    // name-value lines print them.
    std::string unit = f.unit == "count" || f.unit == "n" ? "" : " " + f.unit;
    const char* verdict = f.verdict == NO_TARGET ? "" : f.verdict == MET ? "met" : "MISSED";
    // A comparison adds 1 or 0, so a row without a target raises neither total.
    met += f.verdict == MET;
    missed += f.verdict == MISSED;
    std::printf("%-60s %14s  %-12s %s\n", f.label.c_str(), (format_value(f.value, f.unit) + unit).c_str(),
                f.target.c_str(), verdict);
  }
  std::printf("\ntargets: %d met, %d missed\n", met, missed);
  print_held_both_ways(figures);
  std::printf("\n");
  for (const Figure& f : figures) {
    std::printf("%s %s %s\n", f.name.c_str(), format_value(f.value, f.unit).c_str(), f.unit.c_str());
  }
  // Standard output to a file or pipe is buffered in blocks; the flush gets the report out even if
  // the process later ends without a normal exit.
  std::fflush(stdout);
}

}  // namespace

void print_report(const RunResults& results) {
  Figures figures;
  for (const InterleavedPass& pass : results.passes) add_pass(figures, results, pass);
  // These report on phases that a transactions-only run leaves out; memory, pacing timeouts and
  // run time are reported either way.
  if (!results.transactions_only) {
    add_timed_look(figures, results);
    add_idle(figures, results);
    add_large_directory(figures, results);
    add_share(figures, results);
  }
  add_memory(figures, results);
  add(figures, "pacing_timeouts", results.pacing_timeouts, "count", "steps where a subject did not sleep");
  add(figures, "bench_seconds", ns_to_ms(results.run_ns) / 1000.0, "s", "bench run time");
  print_figures(figures);
}

}  // namespace velmorad::bench
