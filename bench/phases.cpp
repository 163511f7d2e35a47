#include "phases.h"

#include <algorithm>

#include "process.h"
#include "transaction.h"

namespace velmorad::bench {

namespace {

constexpr int64_t SETTLE_NS = 1000000000LL;
constexpr int MIN_TIMED_LOOK_TRANSACTIONS = 20;

// Transactions per block so that `blocks` blocks hold `total`.
int block_size(int total, int blocks) { return std::max(1, (total + blocks - 1) / blocks); }

// A pair of blocks, `floor_block` and `bridge_block`; which goes first alternates
// from pair to pair: the second block of a pair finds the caches and the CPU's clock
// as the first left them, and that must not always favour the same subject.
template <typename FloorBlock, typename BridgeBlock>
void block_pair(int pair, FloorBlock floor_block, BridgeBlock bridge_block) {
  if (pair % 2 == 0) {
    floor_block();
    bridge_block();
  } else {
    bridge_block();
    floor_block();
  }
}

// `count` paced transactions, their three latencies added to `samples`.
void paced_block(Subject& s, int count, PacedSamples& samples) {
  s.paced = true;
  for (int i = 0; i < count; ++i) {
    Transaction tx = run_transaction(s);
    samples.ready.push_back(tx.ready_ns);
    samples.accept.push_back(tx.accept_ns);
    samples.relay.push_back(tx.relay_ns);
  }
}

// What /proc and the screen drain say before and after a block.
struct Readings {
  // A negative value stands for a reading that is not there; back_to_back_block tests for it.
  long long cpu_ns = -1;
  long long drain_cpu_ns = -1;
  SyscallCounts syscalls;
  uint64_t screen_bytes = 0;
  uint64_t screen_reads = 0;
};

// The readings now; the drain's only where the subject has a screen.
Readings take_readings(const Subject& s) {
  Readings r;
  r.cpu_ns = read_runtime_ns(s.pid);
  r.syscalls = read_syscalls(s.pid);
  // Without a screen the drain fields keep their defaults before and after, so their differences
  // come out as 0.
  if (s.screen.share) {
    r.drain_cpu_ns = read_runtime_ns(s.screen.pid);
    r.screen_bytes = s.screen.share->bytes.load();
    r.screen_reads = s.screen.share->reads.load();
  }
  return r;
}

// `count` back-to-back transactions; their times, and what /proc and the drain
// counted meanwhile, added to `b2b`.
void back_to_back_block(Subject& s, int count, BackToBack& b2b) {
  s.paced = false;
  const Readings before = take_readings(s);
  // The clock starts after the first readings and is read again before the second ones, so the
  // cost of reading /proc is not in elapsed_ns.
  const int64_t start = now_ns();
  for (int i = 0; i < count; ++i) {
    Transaction tx = run_transaction(s);
    b2b.total.push_back(tx.total_ns);
    b2b.ready.push_back(tx.ready_ns);
    b2b.accept.push_back(tx.accept_ns);
    b2b.relay.push_back(tx.relay_ns);
    b2b.cleanup.push_back(tx.cleanup_ns);
  }
  b2b.elapsed_ns += now_ns() - start;

  b2b.count += count;
  const Readings after = take_readings(s);
  // One missing reading makes the sum unknown for good, since later blocks can't restore the flag.
  // The sum itself is changed all the same, so cpu_ns means something only while cpu_known holds.
  b2b.cpu_known = b2b.cpu_known && before.cpu_ns >= 0 && after.cpu_ns >= 0;
  b2b.cpu_ns += after.cpu_ns - before.cpu_ns;
  b2b.drain_cpu_ns += after.drain_cpu_ns - before.drain_cpu_ns;
  b2b.syscalls_known = b2b.syscalls_known && before.syscalls.writes >= 0 && after.syscalls.writes >= 0;
  b2b.syscalls_read += after.syscalls.reads - before.syscalls.reads;
  b2b.syscalls_write += after.syscalls.writes - before.syscalls.writes;
  b2b.screen_bytes += after.screen_bytes - before.screen_bytes;
  b2b.screen_reads += after.screen_reads - before.screen_reads;
}

// The idle reading of a bridge and its drain from the readings taken before.
IdleReading finish_idle(const Subject& s, const CpuTime& before, const CpuTime& drain_before, int64_t elapsed) {
  IdleReading reading;
  reading.seconds = static_cast<double>(elapsed) / 1e9;
  reading.bridge = cpu_share(before, read_cpu(s.pid), elapsed);
  if (s.screen.share) reading.drain = cpu_share(drain_before, read_cpu(s.screen.pid), elapsed);
  return reading;
}

}  // namespace

std::size_t warm_up(Subject& s, const Options& options) {
  s.paced = false;
  std::size_t wire_bytes = 0;
  // Assigned, not added up: the last transaction's size is returned, and 0 if warmup is 0.
  for (int i = 0; i < options.warmup; ++i) wire_bytes = run_transaction(s).wire_bytes;
  return wire_bytes;
}

void run_paced_blocks(Subject& floor, Subject& bridge, const Options& options, SubjectRun& floor_run,
                      SubjectRun& bridge_run) {
  const int size = block_size(options.paced, options.paced_blocks);
  for (int done = 0; done < options.paced; done += size) {
    const int count = std::min(size, options.paced - done);
    block_pair(done / size, [&] { paced_block(floor, count, floor_run.paced); },
               [&] { paced_block(bridge, count, bridge_run.paced); });
  }
}

void run_back_to_back_blocks(Subject& floor, Subject& bridge, const Options& options, SubjectRun& floor_run,
                             SubjectRun& bridge_run) {
  const int size = block_size(options.transactions, options.blocks);
  const int64_t budget_ns = static_cast<int64_t>(options.budget_seconds * 1e9);
  const int64_t start = now_ns();
  for (int done = 0; done < options.transactions && now_ns() - start < budget_ns; done += size) {
    const int count = std::min(size, options.transactions - done);
    block_pair(done / size, [&] { back_to_back_block(floor, count, floor_run.b2b); },
               [&] { back_to_back_block(bridge, count, bridge_run.b2b); });
  }
}

void measure_idle_set(const std::vector<Subject*>& subjects, double seconds, std::vector<IdleReading>& readings) {
  idle_for(subjects, SETTLE_NS);  // let the last event's work settle
  std::vector<CpuTime> before, drain_before;
  for (Subject* s : subjects) {
    before.push_back(read_cpu(s->pid));
    // Read for every subject, with or without a screen, so that both lists share the index of
    // subjects; finish_idle ignores the entry where there is no screen.
    drain_before.push_back(read_cpu(s->screen.pid));
  }
  const int64_t start = now_ns();
  idle_for(subjects, static_cast<int64_t>(seconds * 1e9));
  // The shares are taken over the time that really passed, not over the seconds asked for, as a
  // wait can overrun.
  const int64_t elapsed = now_ns() - start;
  readings.clear();
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    readings.push_back(finish_idle(*subjects[i], before[i], drain_before[i], elapsed));
  }
}

std::vector<int64_t> measure_timed_look_relay(Subject& s, const Options& options) {
  s.paced = true;
  // Three transactions to warm up; their latencies are dropped.
  for (int i = 0; i < 3; ++i) run_transaction(s);
  std::vector<int64_t> relay;
  const int64_t start = now_ns();
  const int64_t budget = static_cast<int64_t>(options.no_inotify_budget_seconds * 1e9);
  while (static_cast<int>(relay.size()) < options.no_inotify_transactions) {
    relay.push_back(run_transaction(s).relay_ns);
    // The budget counts only once enough samples are in, so a slow subject can overrun it to reach
    // the minimum.
    if (relay.size() >= MIN_TIMED_LOOK_TRANSACTIONS && now_ns() - start > budget) break;
  }
  return relay;
}

}  // namespace velmorad::bench
