#include "exchange/looks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exchange/looks_parts.h"

namespace velmorad::exchange {

namespace {

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.known = true;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return stamp;
}

// A name that is not there: the file, or the directory above it, is missing. Any
// other failure (EACCES, EIO, a share that lost its server) means nothing is known.
bool absent_error(int error) { return error == ENOENT || error == ENOTDIR; }

// Failures that say the file is there and will stay unreadable, as against the
// passing failures of a share, after which the same look may well succeed.
bool lasting_error(int error) { return error == EACCES || error == EPERM; }

struct Lstat {
  int error = 0;
  struct stat st {};
};

Lstat lstat_counted(const std::string& path, unsigned& calls) {
  Lstat out;
  ++calls;
  if (lstat(path.c_str(), &out.st) != 0) out.error = errno;
  return out;
}

// One read(2), taken again when a signal cut it short.
ChunkRead read_chunk(int fd, char* buffer, std::size_t room) {
  ChunkRead out;
  ssize_t got;
  while ((got = read(fd, buffer, room)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    out.failed = true;
    out.error = errno;
    out.lasting = lasting_error(errno);
  } else {
    out.got = static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace

// Opens and reads the answer at `path`. Only what fstat finds a regular file on the
// descriptor is read: that is the file the bytes come from, whatever was there a
// moment before. O_NOFOLLOW: a link is never followed; O_NONBLOCK: a FIFO is never
// waited on; O_NOCTTY: a terminal never becomes the bridge's own.
void read_answer(const std::string& path, AnswerSeen& out) {
  ++out.calls;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (absent_error(error) || error == ELOOP) return;  // gone, or a link now: no answer
    out.error = error;
    out.state = lasting_error(error) ? SEEN_UNREADABLE : SEEN_FAILED;
    return;
  }
  struct stat st {};
  ++out.calls;
  if (fstat(fd, &st) != 0) {
    out.error = errno;
    out.state = SEEN_FAILED;
  } else if (S_ISREG(st.st_mode)) {
    out.regular = true;
    out.file = stamp_of(st);
    read_first_line(static_cast<int64_t>(st.st_size), out,
                    [fd](char* buffer, std::size_t room) { return read_chunk(fd, buffer, room); });
  }
  ++out.calls;
  close(fd);
}

namespace {

void unlink_regular(const std::string& path, DeletedFile& file, unsigned& calls) {
  ++calls;
  if (unlink(path.c_str()) == 0) {
    file.result = DELETE_DONE;
  } else if (absent_error(errno)) {
    file.result = DELETE_GONE;
  } else {
    file.result = DELETE_FAILED;
    file.error = errno;
  }
}

// lstat, then unlink only a regular file; one the caller has just found regular is
// unlinked without a second look.
DeletedFile delete_one(const std::string& path, bool known_regular, unsigned& calls) {
  DeletedFile file;
  file.name = path_name(path.c_str());
  if (known_regular) {
    unlink_regular(path, file, calls);
    return file;
  }
  Lstat seen = lstat_counted(path, calls);
  if (seen.error != 0) {
    file.result = absent_error(seen.error) ? DELETE_GONE : DELETE_FAILED;
    file.error = absent_error(seen.error) ? 0 : seen.error;
    return file;
  }
  if (!S_ISREG(seen.st.st_mode)) {
    file.result = DELETE_SKIPPED;
    return file;
  }
  unlink_regular(path, file, calls);
  return file;
}

bool write_all(int fd, const char* bytes, std::size_t count, unsigned& calls) {
  while (count > 0) {
    ++calls;
    ssize_t done = write(fd, bytes, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    bytes += done;
    count -= static_cast<std::size_t>(done);
  }
  return true;
}

// The line's bytes with every LF stored as CR LF, written in portions through one
// buffer that is wiped afterwards: a request line carries a card number.
bool write_request_bytes(int fd, const char* line, std::size_t length, unsigned& calls) {
  char out[512];
  bool ok = true;
  for (std::size_t at = 0; at < length && ok;) {
    const std::size_t used = request_portion(line, length, at, out, sizeof out);
    ok = write_all(fd, out, used, calls);
  }
  int error = errno;
  explicit_bzero(out, sizeof out);
  errno = error;
  return ok;
}

}  // namespace

DirectoryIdentity look_directory_identity(const ExchangePaths& paths, bool with_fs_type) {
  DirectoryIdentity identity;
  const std::string directory = path_directory(paths.wildcard);
  struct stat st {};
  // stat, not lstat: the directory the path leads to now, behind any link.
  if (stat(directory.c_str(), &st) != 0) {
    identity.error = errno;
    return identity;
  }
  if (!S_ISDIR(st.st_mode)) {
    identity.error = ENOTDIR;
    return identity;
  }
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  if (with_fs_type) {
    struct statfs fs {};
    if (statfs(directory.c_str(), &fs) != 0) {
      identity.error = errno;
      return identity;
    }
    identity.fs_type = static_cast<uint32_t>(fs.f_type);
  }
  return identity;
}

int open_directory(const ExchangePaths& paths) {
  const std::string directory = path_directory(paths.wildcard);
  return open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

DirectoryIdentity directory_identity_of(int fd) {
  DirectoryIdentity identity;
  if (fd < 0) {
    identity.error = errno;
    return identity;
  }
  struct stat st {};
  struct statfs fs {};
  if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) {
    identity.error = errno;
    return identity;
  }
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.fs_type = static_cast<uint32_t>(fs.f_type);
  return identity;
}

int list_exchange_names(const ExchangePaths& paths, ExchangeListing& listing, int64_t now_ms) {
  const std::string directory = path_directory(paths.wildcard);
  const std::string pattern = path_name(paths.wildcard);
  DIR* dir = opendir(directory.c_str());
  if (!dir) {
    listing.error = errno;
    return listing.error;
  }
  std::vector<std::string> names;
  uint64_t read_count = 0;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    ++read_count;
    // Hidden names count only where the exchange names are hidden themselves (a
    // prefix whose last part starts with '.'): the request file's temporary name
    // is hidden, and never matches the pattern either way.
    if ((entry->d_name[0] == '.' && pattern[0] != '.') || entry->d_type == DT_DIR) continue;
    if (exchange_name_matches(pattern.c_str(), entry->d_name)) names.emplace_back(entry->d_name);
  }
  int error = errno;  // readdir leaves errno alone at the end, sets it on failure
  closedir(dir);
  listing.entries_read = read_count;
  if (error != 0) {
    // A share that failed half-way: the names read are not the directory.
    listing.error = error;
    return error;
  }
  listing.error = 0;
  listing.taken = true;
  listing.taken_ms = now_ms;
  listing.names.swap(names);
  return 0;
}

// lstat of an exchange name: in the directory's descriptor when there is one.
Lstat lstat_name(const std::string& prefix, const std::string& name, int directory_fd, unsigned& calls) {
  if (directory_fd < 0) return lstat_counted(prefix + name, calls);
  Lstat out;
  ++calls;
  if (fstatat(directory_fd, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) out.error = errno;
  return out;
}

BusyLook look_busy(const ExchangePaths& paths, ExchangeListing& listing, int64_t now_ms,
                   int64_t max_age_ms, int directory_fd) {
  BusyLook out;
  const char* own[] = {paths.request, paths.answer, paths.hold};
  const std::string prefix = path_prefix(paths.wildcard);
  for (const char* path : own) {
    Lstat seen = lstat_name(prefix, path_name(path), directory_fd, out.calls);
    if (seen.error == 0) {
      if (!S_ISREG(seen.st.st_mode)) continue;
      out.busy = true;
      out.name = path_name(path);
      return out;
    }
    if (!absent_error(seen.error)) {
      out.error = seen.error;
      return out;
    }
  }

  if (!listing_fresh(listing, now_ms, max_age_ms)) {
    out.listed = true;
    ++out.calls;  // a listing counts once, whatever it holds
    out.error = list_exchange_names(paths, listing, now_ms);
    if (out.error != 0) return out;
  }
  for (const std::string& name : listing.names) {
    bool own_name = false;
    for (const char* path : own) own_name = own_name || name == path_name(path);
    if (own_name) continue;  // looked up a moment ago
    Lstat seen = lstat_name(prefix, name, directory_fd, out.calls);
    if (seen.error == 0 && S_ISREG(seen.st.st_mode)) {
      out.busy = true;
      out.name = name;
      return out;
    }
    if (seen.error != 0 && !absent_error(seen.error)) {
      out.error = seen.error;
      return out;
    }
  }
  return out;
}

AnswerSeen look_answer(const ExchangePaths& paths, const std::vector<std::string>* names) {
  AnswerSeen out;
  const std::string own = path_name(paths.answer);
  const std::string prefix = path_prefix(paths.answer);
  for (const std::string& name : own_name_first(names, own)) {
    const std::string path = prefix + name;
    Lstat seen = lstat_counted(path, out.calls);
    if (seen.error != 0) {
      if (absent_error(seen.error)) continue;
      out.state = SEEN_FAILED;
      out.error = seen.error;
      return out;
    }
    // Only a regular file is an answer: a link, FIFO or device by its name is
    // never opened, so nobody can make the bridge send a file of their choosing.
    if (!S_ISREG(seen.st.st_mode)) continue;
    out.name = name;
    read_answer(path, out);
    if (out.state != SEEN_NONE) return out;
    out.name.clear();
  }
  return out;
}

FileLook look_exchange_file(const ExchangePaths& paths, ExchangeFile which,
                            const std::vector<std::string>* names) {
  FileLook out;
  const char* path = exchange_file_path(paths, which);
  const std::string prefix = path_prefix(path);
  for (const std::string& name : own_name_first(names, path_name(path))) {
    Lstat seen = lstat_counted(prefix + name, out.calls);
    if (seen.error != 0 && !absent_error(seen.error)) {
      out.error = seen.error;
      return out;
    }
    if (seen.error == 0 && S_ISREG(seen.st.st_mode)) {
      out.present = true;
      out.name = name;
      out.file = stamp_of(seen.st);
      return out;
    }
  }
  return out;
}

DeleteReport delete_exchange_files(const ExchangePaths& paths, unsigned which,
                                   const std::vector<std::string>* names,
                                   const std::vector<std::string>* regular) {
  DeleteReport report;
  ExchangeListing listing;
  if (!names) {
    ++report.calls;
    report.error = list_exchange_names(paths, listing, 0);
    names = &listing.names;  // empty after a failure: the own names are still tried
  }
  for (ExchangeFile bit : {FILE_REQUEST, FILE_ANSWER, FILE_HOLD}) {
    if (!(which & bit)) continue;
    const char* path = exchange_file_path(paths, bit);
    const std::string own = path_name(path);
    report.files.push_back(delete_one(path, listed(regular, own), report.calls));
    const std::string prefix = path_prefix(path);
    for (const std::string& name : case_variants(names, own)) {
      report.files.push_back(delete_one(prefix + name, listed(regular, name), report.calls));
    }
  }
  return report;
}

mode_t request_file_mode() {
  mode_t mask = 022;  // the usual one, should the kernel not tell
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[4096];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got > 0) {
      text[got] = '\0';
      if (const char* at = std::strstr(text, "\nUmask:")) {
        mask = static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8));
      }
    }
  }
  return static_cast<mode_t>(0660 & ~mask & 0777);
}

namespace {

// A name no other program uses: six letters or digits drawn from a state seeded
// once from the process and the clock, tried afresh while the name is taken.
uint64_t name_seed() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(now.tv_sec) << 20) ^ 0x9E3779B97F4A7C15ull;
}

// Opens a new file `stem` + six characters with `mode` (the umask still applies),
// never an existing one and never through a link; -1 with errno when none could be
// made. `path` gets the name.
int create_hidden_file(const std::string& stem, mode_t mode, std::string& path, unsigned& calls) {
  static uint64_t state = name_seed();
  for (int attempt = 0; attempt < HIDDEN_NAME_TRIES; ++attempt) {
    path = hidden_name(stem, state);
    ++calls;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

RequestWrite write_request(const ExchangePaths& paths, const char* line, std::size_t length,
                           mode_t mode, const std::vector<std::string>* names) {
  RequestWrite out;
  const std::string own = path_name(paths.request);
  const std::string prefix = path_prefix(paths.request);

  // A request file another program spelled in other letters is replaced under its
  // own name, so the directory never holds two request files.
  out.name = own;
  if (!listed(names, own)) {
    for (const std::string& name : case_variants(names, own)) {
      Lstat seen = lstat_counted(prefix + name, out.calls);
      if (seen.error == 0 && S_ISREG(seen.st.st_mode)) {
        out.name = name;
        break;
      }
    }
  }

  // Hidden, in the same directory, so the rename is atomic and the authorizer
  // never sees half a request; a planted link at the final name is replaced, not
  // written through. Made with its final mode, so no one else can ever read it.
  std::string temp;
  int fd = create_hidden_file(prefix + "." + own + ".", mode, temp, out.calls);
  if (fd < 0) {
    out.error = errno;
    out.step = "create";
    return out;
  }
  auto fail = [&](const char* step) {
    out.error = errno;
    out.step = step;
  };
  bool ok = true;
  if (ok && !write_request_bytes(fd, line, length, out.calls)) {
    fail("write");
    ok = false;
  }
  ++out.calls;
  if (close(fd) != 0 && ok) {
    fail("close");
    ok = false;
  }
  ++out.calls;
  if (ok && rename(temp.c_str(), (prefix + out.name).c_str()) != 0) {
    fail("rename");
    ok = false;
  }
  if (!ok) {
    int error = out.error;
    ++out.calls;
    unlink(temp.c_str());
    out.error = error;
  }
  return out;
}

}  // namespace velmorad::exchange
