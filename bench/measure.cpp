#include "measure.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io.h"
#include "process.h"

namespace velmorad::bench {

namespace {

std::string proc_file(pid_t pid, const char* name) {
  return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The number after `key` in a "key: value" text, -1 when the key is missing.
long long field_after(const std::string& text, const char* key) {
  std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + std::strlen(key));
}

// The process and every process below it. The bridge forks helpers that do its work
// (the share process makes its looks and writes, the lock's keeper holds its lock):
// what they cost is the bridge's cost.
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> all{pid};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string tasks = "/proc/" + std::to_string(all[i]) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) continue;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string children = read_file(tasks + "/" + entry->d_name + "/children");
      const char* p = children.c_str();
      char* end = nullptr;
      for (long child = std::strtol(p, &end, 10); end != p; child = std::strtol(p, &end, 10)) {
        all.push_back(static_cast<pid_t>(child));
        p = end;
      }
    }
    closedir(dir);
  }
  return all;
}

// utime+stime of one process, all its threads; -1 when unreadable.
long long read_ticks(pid_t pid) {
  std::string stat = proc_file(pid, "stat");
  std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  // After the command: state is field 3, utime 14, stime 15, so the 12th and 13th
  // fields after the parenthesis.
  const char* p = stat.c_str() + close_paren + 1;
  char* end = nullptr;
  long long fields[13] = {};
  int got = 0;
  while (got < 13 && *p) {
    while (*p == ' ') ++p;
    if (got == 0) {  // the state letter
      while (*p && *p != ' ') ++p;
    } else {
      fields[got] = std::strtoll(p, &end, 10);
      if (end == p) break;
      p = end;
    }
    ++got;
  }
  return got == 13 ? fields[11] + fields[12] : -1;
}

// Run time in nanoseconds of one process, every thread's; -1 when unreadable.
long long read_own_runtime_ns(pid_t pid) {
  // Every thread's: file-system work may run beside the loop's thread.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  long long total = 0;
  bool any = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string sched = read_file(tasks + "/" + entry->d_name + "/schedstat");
    if (sched.empty()) continue;
    total += std::atoll(sched.c_str());
    any = true;
  }
  closedir(dir);
  return any ? total : -1;
}

}  // namespace

Stats stats_of(std::vector<int64_t> samples) {
  Stats s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  // An even count averages the two middle samples: of four, the second and third.
  s.median_ms = n % 2 ? ns_to_ms(samples[n / 2])
                      : (ns_to_ms(samples[n / 2 - 1]) + ns_to_ms(samples[n / 2])) / 2;
  // Integer division rounds up here: 200 samples give rank 198, index 197, and 50 give rank 50,
  // the maximum.
  std::size_t rank = (n * 99 + 99) / 100;  // nearest rank, ceil(0.99 n)
  s.p99_ms = ns_to_ms(samples[std::min(n, std::max<std::size_t>(rank, 1)) - 1]);
  double sum = 0;
  for (int64_t v : samples) sum += ns_to_ms(v);
  s.mean_ms = sum / static_cast<double>(n);
  s.max_ms = ns_to_ms(samples.back());
  return s;
}

CpuTime read_cpu(pid_t pid) {
  CpuTime c;
  for (pid_t member : process_tree(pid)) {
    const long long ticks = read_ticks(member);
    if (ticks < 0) {
      if (member == pid) return c;
      continue;  // a helper that ended between the listing and the reading
    }
    c.ticks = (c.ticks < 0 ? 0 : c.ticks) + ticks;
  }
  c.runtime_ns = read_runtime_ns(pid);
  return c;
}

long long read_runtime_ns(pid_t pid) {
  long long total = -1;
  for (pid_t member : process_tree(pid)) {
    const long long own = read_own_runtime_ns(member);
    if (own < 0) {
      if (member == pid) return -1;
      continue;
    }
    total = (total < 0 ? 0 : total) + own;
  }
  return total;
}

std::vector<pid_t> bench_process_tree(pid_t pid) { return process_tree(pid); }

SyscallCounts read_syscalls(pid_t pid) {
  std::string io = proc_file(pid, "io");
  SyscallCounts counts;
  counts.reads = field_after(io, "syscr:");
  counts.writes = field_after(io, "syscw:");
  return counts;
}

Memory read_memory(pid_t pid) {
  std::string text = proc_file(pid, "status");
  Memory m;
  m.hwm_kb = static_cast<long>(field_after(text, "VmHWM:"));
  m.rss_kb = static_cast<long>(field_after(text, "VmRSS:"));
  return m;
}

CpuShare cpu_share(const CpuTime& before, const CpuTime& after, int64_t elapsed_ns) {
  CpuShare share;
  if (elapsed_ns <= 0) return share;
  if (before.ticks >= 0 && after.ticks >= 0) {
    // At 100 ticks a second, 50 ticks are 0.5 s of CPU; over 10 s elapsed that is 5 percent.
    // Several busy threads can bring it above 100.
    double cpu_s = static_cast<double>(after.ticks - before.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    share.tick_percent = 100.0 * cpu_s * 1e9 / static_cast<double>(elapsed_ns);
  }
  if (before.runtime_ns >= 0 && after.runtime_ns >= 0) {
    share.precise_percent =
        100.0 * static_cast<double>(after.runtime_ns - before.runtime_ns) / static_cast<double>(elapsed_ns);
  }
  return share;
}

}  // namespace velmorad::bench
