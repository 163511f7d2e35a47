/*
 * Brings up a private smbd on a loopback port and an smbnetfs client that mounts its shares, both
 * children of the bench with configuration written under one root directory. start_share_server
 * makes the directories, starts the server and only then the client, and tears down what came up
 * if a step fails. stop_share_server goes the other way: unmount, client, server. The shares are
 * first looked at from a child process, since a stuck mount would block whoever asks.
 */
#include "share_server.h"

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

#include <cstdlib>
#include <sstream>

#include "io.h"
#include "process.h"

namespace velmorad::bench {

namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;
constexpr int64_t START_NS = 10000000000LL;
constexpr int64_t STOP_NS = 3000000000LL;
constexpr int64_t PATH_LOOK_NS = 3000000000LL;

std::string find_program(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  // The system directories are appended because smbd is often in /usr/sbin, which an ordinary
  // user's PATH may lack. An earlier PATH entry still wins, and empty entries are skipped.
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

// A port on 127.0.0.1 nothing listens on at this moment.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Port 0 lets the kernel choose, and getsockname() tells which it took. After close() another
  // process can take the port before smbd binds it, so start_share_server retries. A result of 0
  // means failure.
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

// Waits for a child up to `ns`; its exit status, or -1 when it still runs.
int wait_up_to(pid_t pid, int64_t ns) {
  const int64_t deadline = now_ns() + ns;
  int status = 0;
  for (;;) {
    // A child killed by a signal counts as 128, so callers that test for 0 see a failure. Any
    // result but -1 means the child is reaped and must not be waited for again. With `ns` 0 this
    // is a single look without blocking, which the start loops use to notice an early end.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (now_ns() >= deadline) return -1;
    usleep(5000);
  }
}

// `argv` in a process group of its own that dies with the bench, output to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& home) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The group gets the child's pid as its id, so a later kill(-pid) also reaches helpers that stay
  // in it.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl(); if it was gone before, the
  // parent pid has changed and the child leaves.
  if (getppid() != parent) _exit(127);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out >= 0) dup2(out, STDOUT_FILENO), dup2(out, STDERR_FILENO);
  if (null >= 0) dup2(null, STDIN_FILENO);
  close_inherited_descriptors();
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  execv(args[0], args.data());
  _exit(127);
}

bool run_to_end(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn(argv, log, "");
  if (pid < 0) return false;
  const int status = wait_up_to(pid, STOP_NS);
  if (status < 0) kill(-pid, SIGKILL), waitpid(pid, nullptr, 0);
  return status == 0;
}

// SIGTERM to the group, SIGKILL after the grace time or for helpers left behind.
void end_group(pid_t& leader) {
  if (leader <= 0) return;
  // A stopped process would not act on SIGTERM until it is continued.
  kill(-leader, SIGCONT);
  kill(-leader, SIGTERM);
  if (wait_up_to(leader, STOP_NS) < 0) {
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
  }
  kill(-leader, SIGKILL);
  leader = -1;
}

// The kernel's mount table is read instead of the mount itself, so a client that no longer
// responds cannot block this look. The fifth field of a line is the mount point and must match
// exactly, without a trailing slash.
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

// stat() in a child, so that a hanging mount cannot hold the bench.
bool path_answers(const std::string& path) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    struct stat st {};
    _exit(stat(path.c_str(), &st) == 0 ? 0 : 1);
  }
  if (pid < 0) return false;
  const int status = wait_up_to(pid, PATH_LOOK_NS);
  if (status < 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  return status == 0;
}

std::string tail_of(const std::string& path) {
  const std::string text = read_file(path);
  return text.size() > 800 ? text.substr(text.size() - 800) : text;
}

std::string logs(const ShareServer& share) {
  const std::string state = share.root + "/state/";
  return "\n--- smbd:\n" + tail_of(state + "smbd.log") + tail_of(state + "smbd.out") + "\n--- smbnetfs:\n" +
         tail_of(state + "smbnetfs.log") + tail_of(state + "smbnetfs.out");
}

void write_server_config(const ShareServer& share) {
  // The lock, state, cache, pid and private paths all point below the root, so this smbd does not
  // share them with one the system runs. Unknown users become the guest, and access to the shares
  // is forced onto the bench's own user, so files made through the mount belong to that user.
  const std::string state = share.root + "/state";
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
      "  smb2 leases = no\n";
  for (std::size_t i = 0; i < share.names.size(); ++i) {
    conf += "[" + share.names[i] + "]\n  path = " + share.server_dirs[i] +
            "\n  guest ok = yes\n  guest only = yes\n  read only = no\n  force user = " + user +
            "\n  create mask = 0644\n";
  }
  write_file(state + "/smb.conf", conf.c_str());
}

// Must run before smbnetfs starts, which finds these files through the HOME that spawn sets for
// it.
void write_client_config(const ShareServer& share) {
  const std::string home = share.root + "/home";
  make_directory(home);
  make_directory(home + "/.smb");
  write_file(home + "/.smb/smb.conf",
             "[global]\n  client min protocol = SMB2\n  disable netbios = yes\n  name resolve order = host\n");
  const std::string conf = home + "/.smb/smbnetfs.conf";
  write_file(conf,
             "smb_query_browsers \"false\"\nuse_libsecret \"false\"\nconfig_update_period 0\n"
             "smb_timeout 5000\nauth \"guest\" \"\"\nhost 127.0.0.1 visible=true\n");
  chmod(conf.c_str(), 0600);  // the client refuses credentials in a file others can read
}

bool start_server(ShareServer& share, std::string& why) {
  write_server_config(share);
  // -F keeps smbd in the foreground, so the spawned pid stays the one to wait for, and
  // --no-process-group leaves it in the group that end_group signals.
  share.server = spawn({find_program("smbd"), "-F", "--no-process-group", "-s", share.root + "/state/smb.conf"},
                       share.root + "/state/smbd.out", "");
  const int64_t deadline = now_ns() + START_NS;
  while (share.server > 0 && now_ns() < deadline) {
    // An early end is looked for before the port, so that an smbd that has already ended is not
    // taken for a working one when another process answers there. It is reaped by then, hence the
    // -1.
    if (wait_up_to(share.server, 0) >= 0) {
      share.server = -1;
      why = "smbd ended at start" + logs(share);
      return false;
    }
    if (port_answers(share.port)) return true;
    usleep(20000);
  }
  end_group(share.server);
  why = "smbd did not answer in time" + logs(share);
  return false;
}

// Every cache of the client as short as it goes, so that each look asks the server.
bool mount_shares(ShareServer& share, std::string& why) {
  write_client_config(share);
  share.client = spawn({find_program("smbnetfs"), share.mount_dir, "-f", "-o",
                        "neg_cache_timeout=1,attr_timeout=0,entry_timeout=0,negative_timeout=0,log_file=" +
                            share.root + "/state/smbnetfs.log"},
                       share.root + "/state/smbnetfs.out", share.root + "/home");
  const int64_t deadline = now_ns() + START_NS;
  while (share.client > 0 && now_ns() < deadline) {
    if (wait_up_to(share.client, 0) >= 0) {
      share.client = -1;
      why = "smbnetfs ended at start" + logs(share);
      return false;
    }
    bool all = mounted(share.mount_dir);
    // `all` stops the loop at the first share that does not answer, so a hanging mount costs one
    // wait of 3 s per round, not one for each share.
    for (std::size_t i = 0; all && i < share.names.size(); ++i) all = path_answers(share_mount_path(share, i));
    struct statfs fs {};
    if (all && statfs(share.mount_dir.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC) return true;
    usleep(50000);
  }
  why = "the shares did not show through the mount in time" + logs(share);
  return false;
}

}  // namespace

// An empty result means everything was found; otherwise it is a list such as "smbd, /dev/fuse".
std::string share_tools_missing() {
  std::string missing;
  for (const char* program : {"smbd", "smbnetfs", "fusermount3"}) {
    if (find_program(program).empty()) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + "/dev/fuse";
  return missing;
}

// `root` must be an absolute path without a trailing slash, because mounted() compares root + "/m"
// literally with the kernel's table.
bool start_share_server(ShareServer& share, const std::string& root, const std::vector<std::string>& names,
                        std::string& why) {
  share.root = root;
  share.names = names;
  share.mount_dir = root + "/m";
  make_directory(share.mount_dir);
  make_directory(root + "/state");
  make_directory(root + "/state/ncalrpc");
  share.server_dirs.clear();
  for (const std::string& name : names) {
    share.server_dirs.push_back(root + "/" + name);
    make_directory(share.server_dirs.back());
  }
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {  // a port taken after the pick
    share.port = free_port();
    started = share.port > 0 && start_server(share, why);
  }
  if (started && mount_shares(share, why)) return true;
  stop_share_server(share);
  return false;
}

std::string share_mount_path(const ShareServer& share, std::size_t index) {
  return share.mount_dir + "/127.0.0.1:" + std::to_string(share.port) + "/" + share.names[index] + "/";
}

void stop_share_server(ShareServer& share) {
  // Unmounting comes first, while client and server can still answer. If it fails, as on a busy
  // mount, the client is killed and the mount detached lazily, with umount2() as the last resort,
  // which needs privileges.
  if (!share.mount_dir.empty() && mounted(share.mount_dir)) {
    const std::string log = share.root + "/state/fusermount.out";
    if (!run_to_end({find_program("fusermount3"), "-u", share.mount_dir}, log)) {
      if (share.client > 0) kill(-share.client, SIGKILL);
      if (!run_to_end({find_program("fusermount3"), "-uz", share.mount_dir}, log)) {
        umount2(share.mount_dir.c_str(), MNT_DETACH);
      }
    }
  }
  end_group(share.client);
  end_group(share.server);
}

}  // namespace velmorad::bench
