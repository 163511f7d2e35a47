#include "support/smb_share.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmorad::testing {
namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;
constexpr int SERVER_START_MS = 10000;
constexpr int MOUNT_START_MS = 10000;
constexpr int UNMOUNT_MS = 5000;
constexpr int STOP_MS = 3000;

std::string find_program(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  std::string dirs = std::string(env_path ? env_path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream split(dirs);
  std::string dir;
  while (std::getline(split, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string user_name() {
  const passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "root";
}

// A port on 127.0.0.1 that nothing listens on at this moment.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool port_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Starts `argv` in a process group of its own, dying with the test process, its
// output to `log`; `home` becomes its HOME when not empty.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& home) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int null = open("/dev/null", O_RDONLY);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (null >= 0) dup2(null, STDIN_FILENO);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  execv(args[0], args.data());
  _exit(127);
}

// Runs `argv` to its end, `timeout_ms` at the most: true when it exited 0.
bool run(const std::vector<std::string>& argv, const std::string& log, int timeout_ms) {
  const pid_t pid = spawn(argv, log, "");
  return pid > 0 && wait_child_or_kill(pid, timeout_ms) == 0;
}

// Ends a process group we started: SIGTERM, then SIGKILL for whatever is left after
// `grace_ms`; the leader is reaped.
void end_group(pid_t& leader, int grace_ms) {
  if (leader <= 0) return;
  kill(-leader, SIGCONT);
  kill(-leader, SIGTERM);
  pid_t waited = leader;
  if (wait_child(waited, grace_ms, [] { sleep_ms(10); }) == -1) kill(-leader, SIGKILL);
  kill(-leader, SIGKILL);  // helpers the leader started, whether it waited for them or not
  if (waited > 0) waitpid(waited, nullptr, 0);
  leader = -1;
}

bool mounted(const std::string& mount_point) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == mount_point) return true;
  }
  return false;
}

std::string tail_of(const std::string& path, std::size_t bytes) {
  const std::string text = read_file(path);
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

void write_private_file(const std::string& path, const std::string& text) {
  write_file(path, text);
  chmod(path.c_str(), 0600);  // the client refuses credentials in a file others can read
}

void write_server_config(const SmbShare& share) {
  const std::string state = share.dir.file("state");
  const std::string user = user_name();
  std::string conf =
      "[global]\n"
      "  interfaces = 127.0.0.1\n"
      "  bind interfaces only = yes\n"
      "  smb ports = " + std::to_string(share.port) + "\n"
      "  disable netbios = yes\n"
      "  server role = standalone server\n"
      "  server min protocol = SMB2\n"
      "  map to guest = Bad User\n"
      "  guest account = " + user + "\n"
      "  lock directory = " + state + "\n"
      "  state directory = " + state + "\n"
      "  cache directory = " + state + "\n"
      "  pid directory = " + state + "\n"
      "  private dir = " + state + "\n"
      "  ncalrpc dir = " + state + "/ncalrpc\n"
      "  passdb backend = tdbsam:" + state + "/passdb.tdb\n"
      "  log file = " + state + "/smbd.log\n"
      "  log level = 1\n"
      "  load printers = no\n"
      "  printcap name = /dev/null\n"
      "  disable spoolss = yes\n"
      // No oplocks or leases: what the server's side writes is what the mount shows.
      "  oplocks = no\n"
      "  level2 oplocks = no\n"
      "  smb2 leases = no\n"
      "[share]\n"
      "  path = " + share.server_dir + "\n"
      "  guest ok = yes\n"
      "  guest only = yes\n"
      "  read only = no\n"
      "  force user = " + user + "\n"
      "  create mask = 0644\n";
  write_file(share.dir.file("smb.conf"), conf);
}

void write_client_config(const SmbShare& share) {
  const std::string home = share.dir.file("home");
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.smb").c_str(), 0700);
  // The client library's settings: the server's port is named in the path instead.
  write_file(home + "/.smb/smb.conf",
             "[global]\n"
             "  client min protocol = SMB2\n"
             "  disable netbios = yes\n"
             "  name resolve order = host\n");
  write_private_file(home + "/.smb/smbnetfs.conf",
                     "smb_query_browsers \"false\"\n"
                     "use_libsecret \"false\"\n"
                     "config_update_period 0\n"
                     "smb_timeout " + std::to_string(share.client_timeout_ms) + "\n"
                     "auth \"guest\" \"\"\n"
                     "host 127.0.0.1 visible=true\n");
}

bool mount_share(SmbShare& share, std::string& why) {
  write_client_config(share);
  // Every cache the client has set as short as it goes: each look asks the server.
  // neg_cache=false is not usable (the client hangs at start), so its time-out is
  // 1 ms. Inode numbers are the mount's own, one per path (use_ino would pass the
  // server's through, but the client then lists entries with inode 0, which the C
  // library skips): a directory replaced on the server keeps its inode number here.
  share.client = spawn({find_program("smbnetfs"), share.mount_dir, "-f", "-o",
                        "neg_cache_timeout=1,attr_timeout=0,entry_timeout=0,"
                        "negative_timeout=0,log_file=" + share.dir.file("state/smbnetfs.log")},
                       share.dir.file("state/smbnetfs.out"), share.dir.file("home"));
  if (share.client < 0) {
    why = "cannot start smbnetfs";
    return false;
  }
  const int64_t deadline = now_ms() + MOUNT_START_MS;
  while (now_ms() < deadline) {
    pid_t client = share.client;
    if (wait_child(client, 0, [] {}) >= 0) {
      share.client = -1;
      why = "smbnetfs ended at start\n" + share.logs();
      return false;
    }
    if (mounted(share.mount_dir) && path_answers(share.share_dir, 3000)) {
      struct statfs fs {};
      if (statfs(share.mount_dir.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC) return true;
    }
    sleep_ms(50);
  }
  why = "the share did not show through the mount in time\n" + share.logs();
  return false;
}

void unmount_share(SmbShare& share) {
  thaw_smb_server(share);
  const std::string log = share.dir.file("state/fusermount.out");
  if (mounted(share.mount_dir) && !run({find_program("fusermount3"), "-u", share.mount_dir}, log, UNMOUNT_MS)) {
    // Busy or stuck: the client goes first, so that nothing waits on it any more.
    if (share.client > 0) kill(-share.client, SIGKILL);
    if (!run({find_program("fusermount3"), "-uz", share.mount_dir}, log, UNMOUNT_MS)) {
      umount2(share.mount_dir.c_str(), MNT_DETACH);
    }
  }
  end_group(share.client, STOP_MS);
}

}  // namespace

SmbShare::SmbShare()
    : server_dir(dir.file("served")), mount_dir(dir.file("mnt")) {
  mkdir(server_dir.c_str(), 0755);
  mkdir(mount_dir.c_str(), 0755);
  mkdir(dir.file("state").c_str(), 0700);
  mkdir(dir.file("state/ncalrpc").c_str(), 0755);
}

SmbShare::~SmbShare() { stop_smb_share(*this); }

std::string SmbShare::logs() const {
  return "--- smbd log:\n" + tail_of(dir.file("state/smbd.log"), 1500) + tail_of(dir.file("state/smbd.out"), 500) +
         "--- smbnetfs log:\n" + tail_of(dir.file("state/smbnetfs.log"), 1500) +
         tail_of(dir.file("state/smbnetfs.out"), 500);
}

std::string smb_share_missing() {
  std::string missing;
  for (const char* program : {"smbd", "smbnetfs", "fusermount3"}) {
    if (find_program(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + "/dev/fuse";
  return missing;
}

bool path_answers(const std::string& path, int timeout_ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    struct stat st {};
    _exit(stat(path.c_str(), &st) == 0 ? 0 : 1);
  }
  return pid > 0 && wait_child_or_kill(pid, timeout_ms) == 0;
}

bool start_smb_server(SmbShare& share, std::string& why) {
  write_server_config(share);
  share.server = spawn({find_program("smbd"), "-F", "--no-process-group", "-s", share.dir.file("smb.conf")},
                       share.dir.file("state/smbd.out"), "");
  if (share.server < 0) {
    why = "cannot start smbd";
    return false;
  }
  share.frozen = false;
  const int64_t deadline = now_ms() + SERVER_START_MS;
  while (now_ms() < deadline) {
    pid_t server = share.server;
    if (wait_child(server, 0, [] {}) >= 0) {
      share.server = -1;
      why = "smbd ended at start (port " + std::to_string(share.port) + ")\n" + share.logs();
      return false;
    }
    if (port_answers(share.port)) return true;
    sleep_ms(20);
  }
  end_group(share.server, STOP_MS);
  why = "smbd did not answer on 127.0.0.1:" + std::to_string(share.port) + " in time\n" + share.logs();
  return false;
}

bool start_smb_share(SmbShare& share, std::string& why) {
  // Tests run side by side, each with a server of its own: a port taken between
  // the pick and the server's bind is picked again.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    share.port = free_port();
    started = share.port > 0 && start_smb_server(share, why);
  }
  if (!started) return false;
  share.share_dir = share.mount_dir + "/127.0.0.1:" + std::to_string(share.port) + "/share";
  if (mount_share(share, why)) return true;
  stop_smb_share(share);
  return false;
}

void stop_smb_server(SmbShare& share) {
  end_group(share.server, STOP_MS);
  share.frozen = false;
}

void freeze_smb_server(SmbShare& share) {
  if (share.server > 0 && kill(-share.server, SIGSTOP) == 0) share.frozen = true;
}

void thaw_smb_server(SmbShare& share) {
  if (share.server > 0 && share.frozen) kill(-share.server, SIGCONT);
  share.frozen = false;
}

void stop_smb_share(SmbShare& share) {
  unmount_share(share);
  stop_smb_server(share);
}

}  // namespace velmorad::testing
