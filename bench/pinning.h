// Pinning the processes of a pass to a few CPUs, as a benchmark is often run: the
// scheduler then cannot move a subject between cores mid-block, and a figure that
// holds only unpinned (or only pinned) is an artefact of placement.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace velmorad::bench {

struct CpuList {
  cpu_set_t set;
  std::string text;  // as given or chosen, e.g. "12-14"
};

// "12-14", "3,5,7" or a mix; false for anything else or a CPU the bench may not use.
bool parse_cpu_list(const std::string& text, CpuList& out);

// The last `count` CPUs the bench may run on (fewer where it has fewer).
CpuList last_cpus(int count);

// The CPUs the bench may run on now, to give back after a pinned pass.
CpuList current_cpus();

// Every thread of each process to `cpus`; false when one could not be moved.
bool pin_processes(const std::vector<pid_t>& pids, const CpuList& cpus);

}  // namespace velmorad::bench
