#include "authorizer/answer_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace velmorad::authorizer {

uint64_t process_number() { return static_cast<uint64_t>(getpid()); }

bool write_answer(const std::string& dir, const std::string& text, FILE* log) {
  std::string temp = answer_temp_path(dir);
  std::string final_path = path_in(dir, ANSWER_NAME);
  std::string bytes = answer_bytes(text);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    tools::log_stamped(log, "cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = (close(fd) == 0) && ok;
  if (ok && rename(temp.c_str(), final_path.c_str()) == 0) return true;
  tools::log_stamped(log, "cannot write " + final_path + ": " + std::strerror(errno));
  unlink(temp.c_str());
  return false;
}

void create_hold(const std::string& dir, FILE* log) {
  std::string path = path_in(dir, HOLD_NAME);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    tools::log_stamped(log, "cannot create " + path + ": " + std::strerror(errno));
    return;
  }
  close(fd);
}

void remove_hold(const std::string& dir) { unlink(path_in(dir, HOLD_NAME).c_str()); }

}  // namespace velmorad::authorizer
