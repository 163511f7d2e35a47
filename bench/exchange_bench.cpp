// velmorad-exchange-bench: what the exchange layer's calls cost on this machine.
//
//   velmorad-exchange-bench [DIRECTORY]
//
// In a fresh directory under DIRECTORY (default $TMPDIR or /tmp), with 0, 10,000
// and 100,000 unrelated files: the busy check from the directory view and from
// looks, a listing, and the worker's round trip (submit, eventfd, result).
// `--only-view-busy N` makes N busy checks from the view and nothing else after
// the set-up, for counting system calls with strace -c against N = 0.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/directory_view.h"
#include "exchange/looks.h"
#include "exchange/paths.h"
#include "exchange/worker.h"

namespace {

using namespace velmorad::exchange;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  // The count keeps its fraction, so calls shorter than a microsecond still show, and the steady
  // clock does not jump when the wall clock is set.
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Stats {
  double median = 0, p99 = 0, max = 0;
};

// Sorts its own copy, so the caller's samples stay in measured order. The median is the upper
// middle one: of 2000 samples, index 1000. No samples give all zeros.
Stats stats_of(std::vector<double> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median = samples[samples.size() / 2];
  // 2000 samples give index 1980, while 100 give 99 and 20 give 19, which is already the maximum.
  s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  s.max = samples.back();
  return s;
}

// The range is half open, so a caller that passes the last count as `from` adds only what is new:
// 10000 to 100000 makes 90,000 files.
void make_files(const std::string& dir, int from, int to) {
  for (int i = from; i < to; ++i) {
    std::string path = dir + "/UNRELATED" + std::to_string(i) + ".DAT";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) std::fclose(f);
  }
}

void remove_tree(const std::string& dir) {
  std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Runs the phases one after another on the same directory, clearing the shared sample vector
// between them. Set-up such as starting the worker stays outside the timed rounds.
void measure(const std::string& dir, const ExchangePaths& paths, int files) {
  constexpr int ROUNDS = 2000;
  std::printf("--- %d unrelated files\n", files);

  DirectoryView view;
  auto opened = Clock::now();
  view_open(view, paths);
  double open_us = micros_since(opened);
  std::vector<double> samples;
  bool busy = false;
  for (int i = 0; i < ROUNDS; ++i) {
    auto start = Clock::now();
    // The call stands left of the ||, so it runs in each round; with the operands swapped, one
    // busy answer would skip the remaining calls and their samples would time nothing.
    busy = view_busy(view).busy || busy;
    samples.push_back(micros_since(start));
  }
  Stats view_stats = stats_of(samples);
  std::printf("view: %s, opened (with its listing) in %.0f us; busy check median %.3f us p99 %.3f us, 0 system calls%s\n",
              view_trust_text(view.trust), open_us, view_stats.median, view_stats.p99, busy ? " (busy?)" : "");
  samples.clear();
  for (int i = 0; i < ROUNDS; ++i) {
    auto start = Clock::now();
    view_check_identity(view);
    samples.push_back(micros_since(start));
  }
  Stats identity = stats_of(samples);
  std::printf("identity check (1 stat): median %.2f us p99 %.2f us\n", identity.median, identity.p99);
  view_close(view);

  ExchangeListing listing;
  samples.clear();
  unsigned calls = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    auto start = Clock::now();
    BusyLook look = look_busy(paths, listing, 0, 1 << 30);  // the listing stays fresh
    samples.push_back(micros_since(start));
    // Overwritten in each round, so the report shows the last look's count, not a sum.
    calls = look.calls;
  }
  Stats looks = stats_of(samples);
  std::printf("looks busy check (fresh listing): %u system calls, median %.2f us p99 %.2f us\n", calls,
              looks.median, looks.p99);

  samples.clear();
  // A listing of the largest directory gets fewer rounds. With 100 or 20 samples the p99 index is
  // the last one, so the report gives the maximum instead.
  const int listing_rounds = files >= 100000 ? 20 : 100;
  for (int i = 0; i < listing_rounds; ++i) {
    auto start = Clock::now();
    list_exchange_names(paths, listing, 0);
    samples.push_back(micros_since(start));
  }
  Stats listed = stats_of(samples);
  std::printf("listing (%llu entries): median %.0f us max %.0f us\n",
              static_cast<unsigned long long>(listing.entries_read), listed.median, listed.max);

  ExchangeWorker worker;
  worker_start(worker, paths, 0600);
  samples.clear();
  for (int i = 0; i < ROUNDS; ++i) {
    auto start = Clock::now();
    worker_submit(worker, JOB_BUSY, 0, 1 << 30);
    JobResult result;
    // The result is tried before any wait and again after each one, so worker_take alone decides
    // when the round ends. A poll that wakes early or times out after 1000 ms just leads to
    // another try. The next job is submitted only after this one's result, so the samples are
    // round trips, not throughput.
    while (!worker_take(worker, result)) {
      pollfd fd{worker_fd(worker), POLLIN, 0};
      poll(&fd, 1, 1000);
    }
    samples.push_back(micros_since(start));
  }
  Stats trip = stats_of(samples);
  std::printf("worker round trip (busy job: submit, eventfd, result): median %.1f us p99 %.1f us max %.0f us\n",
              trip.median, trip.p99, trip.max);
  // The worker is stopped before main adds more files or removes the directory.
  worker_stop(worker);
  (void)dir;
}

}  // namespace

int main(int argc, char** argv) {
  // -1 means the option was not given, because 0 is a valid count: the baseline run with set-up
  // and clean-up but no checks.
  int only_view = -1;
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string parent = base && *base ? base : "/tmp";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only-view-busy") == 0 && i + 1 < argc) {
      only_view = std::atoi(argv[++i]);
    } else {
      parent = argv[i];
    }
  }
  std::string pattern = parent + "/velmorad-exchange-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a zero byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = name.data();
  ExchangePaths paths;
  // The paths are built from the directory with a trailing slash; `dir` itself stays without one,
  // since make_files adds its own.
  build_exchange_paths(paths, (dir + "/").c_str());

  if (only_view >= 0) {
    DirectoryView view;
    view_open(view, paths);
    // Volatile makes each store count as an effect, so the loop's result cannot be dropped as
    // unused.
    volatile bool busy = false;
    for (int i = 0; i < only_view; ++i) busy = view_busy(view).busy || busy;
    view_close(view);
    remove_tree(dir);
    return 0;
  }

  int made = 0;
  // The counts must rise, since files are only added between runs: none, then 10,000, then 90,000
  // more.
  for (int files : {0, 10000, 100000}) {
    make_files(dir, made, files);
    made = files;
    measure(dir, paths, files);
  }
  remove_tree(dir);
  return 0;
}
