// Which programs have a serial device open, from their descriptors under /proc:
// so that a port refused as in use is blamed on a program only when one has it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link/port.h"
#include "link/port_internal.h"

namespace velmorad::link {

namespace {

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// True when one of the descriptors of process `pid` is the character device of
// `wanted`. Each mount of pseudo-terminals (a container has its own) numbers its
// terminals from 0, so a pseudo-terminal must be on the same mount as well.
bool holds_device(const std::string& pid, const struct stat& wanted) {
  const bool same_mount_too = is_pseudo_terminal(wanted.st_rdev);
  const std::string fd_directory = "/proc/" + pid + "/fd";
  DIR* descriptors = opendir(fd_directory.c_str());
  if (descriptors == nullptr) return false;  // gone, or not ours to look at
  bool holds = false;
  while (const struct dirent* entry = readdir(descriptors)) {
    if (!all_digits(entry->d_name)) continue;
    struct stat st {};
    if (stat((fd_directory + "/" + entry->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == wanted.st_rdev && (!same_mount_too || st.st_dev == wanted.st_dev)) {
      holds = true;
      break;
    }
  }
  closedir(descriptors);
  return holds;
}

std::string program_name(const std::string& pid) {
  std::string name;
  const int fd = open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) name.assign(buffer, static_cast<std::size_t>(n));
    close(fd);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name.empty() ? "a program" : name;
}

}  // namespace

std::vector<std::string> port_holders(const std::string& device) {
  std::vector<std::string> holders;
  struct stat wanted {};
  if (device.empty() || stat(device.c_str(), &wanted) != 0 || !S_ISCHR(wanted.st_mode)) {
    return holders;
  }
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return holders;
  const std::string self = std::to_string(getpid());
  while (const struct dirent* entry = readdir(processes)) {
    if (!all_digits(entry->d_name) || self == entry->d_name) continue;
    if (holds_device(entry->d_name, wanted)) {
      holders.push_back(program_name(entry->d_name) + " (pid " + entry->d_name + ")");
    }
  }
  closedir(processes);
  return holders;
}

}  // namespace velmorad::link
