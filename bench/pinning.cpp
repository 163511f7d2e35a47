/*
 * Turns CPU lists into affinity masks and applies them to whole processes. parse_cpu_list and
 * last_cpus both start from current_cpus, so a chosen list stays within the CPUs the calling
 * thread may use at that moment; called while that thread is pinned, they choose from the pinned
 * set only. list_text spells each resulting set, so equal sets have equal text.
 */
#include "pinning.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmorad::bench {

namespace {

// "0-3,8,10-11" as the kernel spells a CPU list.
std::string list_text(const cpu_set_t& set) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // Runs on to the end of the range: with 0, 1, 2, 3 and 8 set, cpu 0 reaches last 3 and gives
    // "0-3", the search goes on at 4, and 8 stands alone.
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
    if (last > cpu) text += '-' + std::to_string(last);
    cpu = last;
  }
  return text;
}

bool pin_threads_of(pid_t pid, const cpu_set_t& set) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool all = true;
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    // Affinity belongs to a single thread, so each one is set; a thread that ended since the
    // listing also makes the result false.
    if (tid > 0 && sched_setaffinity(tid, sizeof set, &set) != 0) all = false;
  }
  closedir(dir);
  return all;
}

}  // namespace

bool parse_cpu_list(const std::string& text, CpuList& out) {
  CPU_ZERO(&out.set);
  const CpuList allowed = current_cpus();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    char* rest = nullptr;
    const long first = std::strtol(part.c_str(), &rest, 10);
    long last = first;
    // A part without digits, such as the middle one of "3,,5", is refused.
    if (rest == part.c_str()) return false;
    if (*rest == '-') {
      const char* second = rest + 1;
      last = std::strtol(second, &rest, 10);
      if (rest == second) return false;
    }
    if (*rest != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed.set)) return false;
      CPU_SET(cpu, &out.set);
    }
    at = end + 1;
  }
  if (CPU_COUNT(&out.set) == 0) return false;
  out.text = list_text(out.set);
  return true;
}

CpuList last_cpus(int count) {
  const CpuList allowed = current_cpus();
  CpuList out;
  CPU_ZERO(&out.set);
  // Downwards, so 3 of CPUs 0 to 7 gives "5-7".
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && count > 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed.set)) continue;
    CPU_SET(cpu, &out.set);
    --count;
  }
  out.text = list_text(out.set);
  return out;
}

CpuList current_cpus() {
  CpuList out;
  CPU_ZERO(&out.set);
  // CPU 0 stands in when the mask cannot be read, so the set is not left empty.
  if (sched_getaffinity(0, sizeof out.set, &out.set) != 0) CPU_SET(0, &out.set);
  out.text = list_text(out.set);
  return out;
}

bool pin_processes(const std::vector<pid_t>& pids, const CpuList& cpus) {
  bool all = true;
  for (pid_t pid : pids) {
    if (pid > 0 && !pin_threads_of(pid, cpus.set)) all = false;
  }
  return all;
}

}  // namespace velmorad::bench
