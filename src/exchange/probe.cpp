#include "exchange/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmorad::exchange {

DirectoryProbe probe_directory(const std::string& directory) {
  DirectoryProbe probe;
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) {
    probe.error_number = errno;
    return probe;
  }
  probe.exists = true;
  if (!S_ISDIR(info.st_mode)) {
    probe.error_number = ENOTDIR;
    return probe;
  }
  probe.is_directory = true;
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    probe.error_number = errno;
    return probe;
  }
  // Hidden, so that an authorizer or the bridge's own busy test takes no notice.
  const std::string trial = directory + "/.velmorad-check-" + std::to_string(getpid());
  int fd;
  do {
    // With O_EXCL an existing file fails the probe with EEXIST, so the unlink below removes only
    // what was created here.
    fd = open(trial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    probe.error_number = errno;
    return probe;
  }
  close(fd);
  if (unlink(trial.c_str()) != 0) {
    probe.error_number = errno;
    return probe;
  }
  probe.writable = true;
  return probe;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool directory_is_remote(const std::string& directory) {
  struct statfs fs {};
  if (directory.empty() || statfs(directory.c_str(), &fs) != 0) return false;
  return !file_system_reports_changes(static_cast<uint32_t>(fs.f_type));
}

DirectoryLooks look_at_directory(const ExchangePaths& paths) {
  DirectoryLooks looks;
  const std::string setting = exchange_setting(paths);
  looks.setting_is_directory =
      !setting.empty() && setting.back() != '/' && is_directory(setting);
  looks.probe = probe_directory(path_directory(paths.request));
  looks.identity = look_directory_identity(paths, true);
  // From the identity's file system type: no second call on the share.
  looks.remote = looks.identity.error == 0 && looks.identity.fs_type != 0 &&
                 !file_system_reports_changes(looks.identity.fs_type);
  looks.taken = true;
  return looks;
}

}  // namespace velmorad::exchange
