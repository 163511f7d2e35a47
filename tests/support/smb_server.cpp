#include "support/smb_server.h"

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
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmorad::smb {
namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;
constexpr int START_MS = 10000;  // each of the server and the mount
constexpr int UNMOUNT_MS = 5000;
constexpr int STOP_MS = 3000;
constexpr int PATH_LOOK_MS = 3000;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string find_program(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  std::stringstream split(std::string(env_path ? env_path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(split, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "";
}

std::string user_name() {
  const passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "root";
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A port on 127.0.0.1 that nothing listens on at this moment.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = loopback(0);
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
  sockaddr_in address = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Waits up to `ms` for a child; its exit status (128 when a signal ended it), or -1
// while it still runs.
int wait_up_to(pid_t pid, int ms) {
  const int64_t deadline = now_ms() + ms;
  for (;;) {
    int status = 0;
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (waited < 0) return 127;
    if (now_ms() >= deadline) return -1;
    usleep(5000);
  }
}

// Waits up to `ms` for a child and kills it when it is not done by then: true when
// it exited 0.
bool exits_zero_within(pid_t pid, int ms) {
  if (pid < 0) return false;
  const int status = wait_up_to(pid, ms);
  if (status < 0) kill(-pid, SIGKILL), kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  return status == 0;
}

// Starts `argv` in a process group of its own that dies with this process, with
// none of this process's descriptors, its output to `log`; `home` becomes its HOME
// when not empty.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& home) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out >= 0) dup2(out, STDOUT_FILENO), dup2(out, STDERR_FILENO);
  if (null >= 0) dup2(null, STDIN_FILENO);
  closefrom(3);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  execv(args[0], args.data());
  _exit(127);
}

// Runs `argv` to its end, `timeout_ms` at the most: true when it exited 0.
bool run(const std::vector<std::string>& argv, const std::string& log, int timeout_ms) {
  return exits_zero_within(spawn(argv, log, ""), timeout_ms);
}

// Ends a process group we started: SIGTERM, then SIGKILL for whatever is left after
// the grace time; the leader is reaped.
void end_group(pid_t& leader) {
  if (leader <= 0) return;
  kill(-leader, SIGCONT);
  kill(-leader, SIGTERM);
  if (wait_up_to(leader, STOP_MS) < 0) {
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
  }
  kill(-leader, SIGKILL);  // helpers the leader started, whether it waited for them or not
  leader = -1;
}

bool mounted(const std::string& mount_point) {
  std::istringstream mounts(read_file("/proc/self/mountinfo"));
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

std::string state(const SmbServer& smb) { return smb.root + "/state"; }

void write_server_config(const SmbServer& smb) {
  const std::string state_dir = state(smb);
  const std::string user = user_name();
  std::string conf =
      "[global]\n"
      "  interfaces = 127.0.0.1\n"
      "  bind interfaces only = yes\n"
      "  smb ports = " + std::to_string(smb.port) + "\n"
      "  disable netbios = yes\n"
      "  server role = standalone server\n"
      "  server min protocol = SMB2\n"
      "  map to guest = Bad User\n"
      "  guest account = " + user + "\n"
      "  lock directory = " + state_dir + "\n"
      "  state directory = " + state_dir + "\n"
      "  cache directory = " + state_dir + "\n"
      "  pid directory = " + state_dir + "\n"
      "  private dir = " + state_dir + "\n"
      "  ncalrpc dir = " + state_dir + "/ncalrpc\n"
      "  passdb backend = tdbsam:" + state_dir + "/passdb.tdb\n"
      "  log file = " + state_dir + "/smbd.log\n"
      "  log level = 1\n"
      "  load printers = no\n"
      "  printcap name = /dev/null\n"
      "  disable spoolss = yes\n"
      // No oplocks or leases: what the server's side writes is what the mount shows.
      "  oplocks = no\n"
      "  level2 oplocks = no\n"
      "  smb2 leases = no\n";
  for (std::size_t i = 0; i < smb.names.size(); ++i) {
    conf += "[" + smb.names[i] + "]\n"
            "  path = " + smb.server_dirs[i] + "\n"
            "  guest ok = yes\n"
            "  guest only = yes\n"
            "  read only = no\n"
            "  force user = " + user + "\n"
            "  create mask = 0644\n";
  }
  write_file(state_dir + "/smb.conf", conf);
}

void write_client_config(const SmbServer& smb) {
  const std::string home = smb.root + "/home";
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.smb").c_str(), 0700);
  // The client library's settings: the server's port is named in the path instead.
  write_file(home + "/.smb/smb.conf",
             "[global]\n"
             "  client min protocol = SMB2\n"
             "  disable netbios = yes\n"
             "  name resolve order = host\n");
  const std::string conf = home + "/.smb/smbnetfs.conf";
  write_file(conf,
             "smb_query_browsers \"false\"\n"
             "use_libsecret \"false\"\n"
             "config_update_period 0\n"
             "smb_timeout " + std::to_string(smb.client_timeout_ms) + "\n"
             "auth \"guest\" \"\"\n"
             "host 127.0.0.1 visible=true\n");
  chmod(conf.c_str(), 0600);  // the client refuses credentials in a file others can read
}

bool mount_shares(SmbServer& smb, std::string& why) {
  write_client_config(smb);
  // Every cache the client has set as short as it goes: each look asks the server.
  // neg_cache=false is not usable (the client hangs at start), so its time-out is
  // 1 ms. Inode numbers are the mount's own, one per path (use_ino would pass the
  // server's through, but the client then lists entries with inode 0, which the C
  // library skips): a directory replaced on the server keeps its inode number here.
  const std::string cache = std::to_string(smb.client_cache_s);
  smb.client = spawn({find_program("smbnetfs"), smb.mount_dir, "-f", "-o",
                      "neg_cache_timeout=1,attr_timeout=" + cache + ",entry_timeout=" + cache +
                          ",negative_timeout=0,log_file=" + state(smb) + "/smbnetfs.log"},
                     state(smb) + "/smbnetfs.out", smb.root + "/home");
  if (smb.client < 0) {
    why = "cannot start smbnetfs";
    return false;
  }
  const int64_t deadline = now_ms() + START_MS;
  while (now_ms() < deadline) {
    if (wait_up_to(smb.client, 0) >= 0) {
      smb.client = -1;
      why = "smbnetfs ended at start\n" + logs(smb);
      return false;
    }
    bool all = mounted(smb.mount_dir);
    for (std::size_t i = 0; all && i < smb.names.size(); ++i) all = path_answers(share_path(smb, i), PATH_LOOK_MS);
    struct statfs fs {};
    if (all && statfs(smb.mount_dir.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC) return true;
    sleep_ms(50);
  }
  why = "the shares did not show through the mount in time\n" + logs(smb);
  return false;
}

void unmount(SmbServer& smb) {
  thaw_server(smb);
  const std::string log = state(smb) + "/fusermount.out";
  if (!smb.mount_dir.empty() && mounted(smb.mount_dir) &&
      !run({find_program("fusermount3"), "-u", smb.mount_dir}, log, UNMOUNT_MS)) {
    // Busy or stuck: the client goes first, so that nothing waits on it any more.
    if (smb.client > 0) kill(-smb.client, SIGKILL);
    if (!run({find_program("fusermount3"), "-uz", smb.mount_dir}, log, UNMOUNT_MS)) {
      umount2(smb.mount_dir.c_str(), MNT_DETACH);
    }
  }
  end_group(smb.client);
}

}  // namespace

std::string missing() {
  std::string what;
  for (const char* program : {"smbd", "smbnetfs", "fusermount3"}) {
    if (find_program(program).empty()) what += std::string(what.empty() ? "" : ", ") + program;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) what += std::string(what.empty() ? "" : ", ") + "/dev/fuse";
  return what;
}

bool path_answers(const std::string& path, int timeout_ms) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    struct stat st {};
    _exit(stat(path.c_str(), &st) == 0 ? 0 : 1);
  }
  return exits_zero_within(pid, timeout_ms);
}

std::string share_path(const SmbServer& smb, std::size_t index) {
  return smb.mount_dir + "/127.0.0.1:" + std::to_string(smb.port) + "/" + smb.names[index];
}

std::string logs(const SmbServer& smb) {
  const std::string state_dir = state(smb);
  return "--- smbd log:\n" + tail_of(state_dir + "/smbd.log", 1500) + tail_of(state_dir + "/smbd.out", 500) +
         "--- smbnetfs log:\n" + tail_of(state_dir + "/smbnetfs.log", 1500) +
         tail_of(state_dir + "/smbnetfs.out", 500);
}

bool start_server(SmbServer& smb, std::string& why) {
  write_server_config(smb);
  smb.server = spawn({find_program("smbd"), "-F", "--no-process-group", "-s", state(smb) + "/smb.conf"},
                     state(smb) + "/smbd.out", "");
  if (smb.server < 0) {
    why = "cannot start smbd";
    return false;
  }
  smb.frozen = false;
  const int64_t deadline = now_ms() + START_MS;
  while (now_ms() < deadline) {
    if (wait_up_to(smb.server, 0) >= 0) {
      smb.server = -1;
      why = "smbd ended at start (port " + std::to_string(smb.port) + ")\n" + logs(smb);
      return false;
    }
    if (port_answers(smb.port)) return true;
    sleep_ms(20);
  }
  end_group(smb.server);
  why = "smbd did not answer on 127.0.0.1:" + std::to_string(smb.port) + " in time\n" + logs(smb);
  return false;
}

bool start(SmbServer& smb, const std::string& root, const std::vector<std::string>& names, std::string& why) {
  smb.root = root;
  smb.names = names;
  smb.mount_dir = root + "/m";  // short: the mount's paths go into settings
  mkdir(smb.mount_dir.c_str(), 0755);
  mkdir(state(smb).c_str(), 0700);
  mkdir((state(smb) + "/ncalrpc").c_str(), 0755);
  smb.server_dirs.clear();
  for (const std::string& name : names) {
    smb.server_dirs.push_back(root + "/" + name);
    mkdir(smb.server_dirs.back().c_str(), 0755);
  }
  // Users run side by side, each with a server of its own: a port taken between
  // the pick and the server's bind is picked again.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    smb.port = free_port();
    started = smb.port > 0 && start_server(smb, why);
  }
  if (started && mount_shares(smb, why)) return true;
  stop(smb);
  return false;
}

void stop_server(SmbServer& smb) {
  end_group(smb.server);
  smb.frozen = false;
}

void freeze_server(SmbServer& smb) {
  if (smb.server > 0 && kill(-smb.server, SIGSTOP) == 0) smb.frozen = true;
}

void thaw_server(SmbServer& smb) {
  if (smb.server > 0 && smb.frozen) kill(-smb.server, SIGCONT);
  smb.frozen = false;
}

void stop(SmbServer& smb) {
  unmount(smb);
  stop_server(smb);
}

}  // namespace velmorad::smb
