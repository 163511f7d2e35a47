// share_floor: what a shared transaction directory costs and shows, measured with
// plain system calls and no bridge, as the floor the bridge is held against.
//
//   share_floor SERVER_DIR MOUNT_DIR [UNRELATED_FILES]
//
// SERVER_DIR is the directory as the server's own programs see it (where the
// authorizer writes), MOUNT_DIR the same directory through the mount on this PC.
// Both must be empty of ICVER001.* names. UNRELATED_FILES (default 0) files are
// made on the server side first and removed at the end.
//
// Prints: the time of one full listing, of a look-up of a missing and of a present
// name, of opening and reading a small file; whether inotify on the mount reports
// changes made on the server and made through the mount; whether the mount's
// directory time moves when the server adds a file; the file system type; and the
// relay latency of a poller that stats ICVER001.ANS every 25 ms and every 1 ms
// (from the server's rename of a finished answer to the poller seeing it).
// Not built by default: g++ -std=c++17 -O2 -pthread bench/share_floor.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median = 0, p90 = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p90 = v[v.size() * 9 / 10];
  s.max = v.back();
  return s;
}

void print(const char* what, const Spread& s, std::size_t n) {
  std::printf("%-34s median %8.3f ms  p90 %8.3f ms  max %8.3f ms  (n=%zu)\n", what,
              s.median, s.p90, s.max, n);
}

bool write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

std::size_t list_count(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

template <typename F>
Spread time_each(int n, F f) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    f();
    v.push_back(ms_since(start));
  }
  return spread(v);
}

// Whether an inotify watch on the mount reports a file made by `make`.
bool inotify_sees(const std::string& mount_dir, const std::string& name,
                  void (*make)(const std::string&, const std::string&),
                  const std::string& make_dir) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  bool seen = false;
  if (::inotify_add_watch(fd, mount_dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0) {
    make(make_dir, name);
    pollfd p{fd, POLLIN, 0};
    seen = ::poll(&p, 1, 1500) > 0;
  }
  ::close(fd);
  ::unlink((make_dir + "/" + name).c_str());
  return seen;
}

void make_small(const std::string& dir, const std::string& name) {
  write_file(dir + "/" + name, "x\n");
}

// Relay latency of a poller stat()ing the answer name on the mount every `step`.
Spread poll_relay(const std::string& server, const std::string& mount,
                  std::chrono::microseconds step, int rounds) {
  std::vector<double> v;
  const std::string answer_mount = mount + "/ICVER001.ANS";
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point written;
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + (i * 7) % 40));
      write_file(server + "/ICVER001.TMP", "0000 APPROVED\r\n");
      written = Clock::now();
      ::rename((server + "/ICVER001.TMP").c_str(), (server + "/ICVER001.ANS").c_str());
    });
    struct stat st;
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up) {
      if (::stat(answer_mount.c_str(), &st) == 0) break;
      std::this_thread::sleep_for(step);
    }
    auto seen = Clock::now();
    writer.join();
    v.push_back(std::chrono::duration<double, std::milli>(seen - written).count());
    ::unlink((server + "/ICVER001.ANS").c_str());
    // The mount must see the deletion before the next round starts.
    while (::stat(answer_mount.c_str(), &st) == 0 && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return spread(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SERVER_DIR MOUNT_DIR [UNRELATED_FILES]\n", argv[0]);
    return 2;
  }
  const std::string server = argv[1], mount = argv[2];
  const int unrelated = argc > 3 ? std::atoi(argv[3]) : 0;

  for (int i = 0; i < unrelated; ++i)
    write_file(server + "/unrelated" + std::to_string(i) + ".dat", "");
  write_file(server + "/present.txt", "0000 APPROVED\r\n");

  struct statfs fs;
  if (::statfs(mount.c_str(), &fs) == 0)
    std::printf("file system type                   0x%lx\n", static_cast<unsigned long>(fs.f_type));

  std::size_t entries = 0;
  Spread listing = time_each(unrelated >= 10000 ? 10 : 50, [&] { entries = list_count(mount); });
  std::printf("entries listed                     %zu\n", entries);
  print("listing", listing, unrelated >= 10000 ? 10 : 50);

  struct stat st;
  int missing_n = 0;
  Spread missing = time_each(200, [&] {
    missing_n += ::stat((mount + "/ICVER001.HLD").c_str(), &st) != 0;
  });
  print("stat of a missing name", missing, 200);
  Spread present = time_each(200, [&] { ::stat((mount + "/present.txt").c_str(), &st); });
  print("stat of a present name", present, 200);
  Spread present_case = time_each(200, [&] { ::stat((mount + "/PRESENT.TXT").c_str(), &st); });
  print("stat of it in other case", present_case, 200);
  Spread reads = time_each(200, [&] {
    char buf[64];
    int fd = ::open((mount + "/present.txt").c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)::read(fd, buf, sizeof buf);
      ::close(fd);
    }
  });
  print("open+read of a small file", reads, 200);

  std::printf("inotify sees a server-side create  %s\n",
              inotify_sees(mount, "probe_server.txt", make_small, server) ? "yes" : "no");
  std::printf("inotify sees a create on the mount %s\n",
              inotify_sees(mount, "probe_mount.txt", make_small, mount) ? "yes" : "no");

  struct stat before, after;
  ::stat(mount.c_str(), &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  make_small(server, "probe_mtime.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::stat(mount.c_str(), &after);
  std::printf("directory time through the mount   %lld -> %lld after a server-side create\n",
              static_cast<long long>(before.st_mtime), static_cast<long long>(after.st_mtime));
  ::unlink((server + "/probe_mtime.txt").c_str());

  print("relay, stat every 25 ms", poll_relay(server, mount, std::chrono::milliseconds(25), 40), 40);
  print("relay, stat every 1 ms", poll_relay(server, mount, std::chrono::milliseconds(1), 40), 40);

  ::unlink((server + "/present.txt").c_str());
  for (int i = 0; i < unrelated; ++i)
    ::unlink((server + "/unrelated" + std::to_string(i) + ".dat").c_str());
  return 0;
}
