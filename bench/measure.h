// What the bench reads off a run: latency statistics, and a process's CPU time,
// system calls and memory from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace velmorad::bench {

struct Stats {
  std::size_t count = 0;
  double median_ms = 0;
  double p99_ms = 0;   // nearest rank
  double mean_ms = 0;
  double max_ms = 0;
};

// Median, p99, mean and maximum of samples in nanoseconds; all 0 for none.
Stats stats_of(std::vector<int64_t> samples);

// CPU time the kernel charged to a process and the processes below it (the bridge's
// share process and lock keeper), all their threads: utime+stime in clock ticks
// (/proc/<pid>/stat) and run time in nanoseconds (schedstat of every thread). -1 where
// the file could not be read.
struct CpuTime {
  long long ticks = -1;
  long long runtime_ns = -1;
};

CpuTime read_cpu(pid_t pid);

// Run time in nanoseconds, /proc/<pid>/task/*/schedstat summed over the process and
// the processes below it (the cheap reading used around blocks of transactions), -1
// when unreadable.
long long read_runtime_ns(pid_t pid);

// The process and every process below it, the process first.
std::vector<pid_t> bench_process_tree(pid_t pid);

// read()- and write()-type system calls so far (syscr, syscw of /proc/<pid>/io);
// -1 when unreadable.
struct SyscallCounts {
  long long reads = -1;
  long long writes = -1;
};

SyscallCounts read_syscalls(pid_t pid);

// VmHWM and VmRSS of /proc/<pid>/status in kB, -1 when unreadable.
struct Memory {
  long hwm_kb = -1;
  long rss_kb = -1;
};

Memory read_memory(pid_t pid);

// A process's share of one core over `elapsed_ns`, in percent, from two readings;
// the schedstat figure where both have it, else the tick figure. -1 when neither.
struct CpuShare {
  double precise_percent = -1;  // schedstat, nanosecond resolution
  double tick_percent = -1;     // utime+stime, clock-tick resolution
  double percent() const { return precise_percent >= 0 ? precise_percent : tick_percent; }
};

CpuShare cpu_share(const CpuTime& before, const CpuTime& after, int64_t elapsed_ns);

}  // namespace velmorad::bench
