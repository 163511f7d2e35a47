// A Samba server (smbd) of our own on the loopback, sharing local directories to
// guests, mounted on this machine through a FUSE SMB client (smbnetfs): the far PC
// of a shared transaction directory, for the tests and the bench alike. Whoever
// starts it writes on the server's side and points the bridge at the mount.
//
// Everything it starts runs in process groups of its own and dies with the process
// that started it; every wait is bounded, and the mount is taken down lazily when
// it is stuck, so a hung server or client cannot hang its user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velmorad::smb {

struct SmbServer {
  std::string root;                      // the server's and the client's state, logs and mount
  std::vector<std::string> names;        // the shares
  std::vector<std::string> server_dirs;  // one per share, as the server sees it
  std::string mount_dir;                 // where the client is mounted
  int port = 0;                          // the server's TCP port on 127.0.0.1
  pid_t server = -1;                     // smbd, leader of its process group
  pid_t client = -1;                     // smbnetfs, leader of its process group
  bool frozen = false;
  // How long the client waits for an answer from the server before it fails the
  // call (milliseconds, at least 1000): how long a look at a frozen server hangs.
  int client_timeout_ms = 20000;
  // How long this machine's kernel keeps what it learnt of a name and its
  // attributes (FUSE entry_timeout and attr_timeout, in seconds): 0, every look asks
  // the server. More stands for a client whose cache says a file is there after the
  // server removed it. Names found missing are never kept.
  int client_cache_s = 0;
};

// What of smbd, smbnetfs, fusermount3 and /dev/fuse is missing; "" when nothing.
std::string missing();

// Starts the server on a free port with one guest share per name in `names`, each
// over an empty directory of its own below `root` (an existing directory), and
// mounts them; returns once every share answers through the mount. On failure `why`
// says what went wrong, with the logs' tails, and nothing is left running.
bool start(SmbServer& smb, const std::string& root, const std::vector<std::string>& names, std::string& why);

// Starts the server again on the same port and directories, after stop_server.
bool start_server(SmbServer& smb, std::string& why);
// Ends the server (its connections with it); the mount stays and fails until the
// server is back.
void stop_server(SmbServer& smb);
// Stops and continues the server's processes (SIGSTOP, SIGCONT): a server that
// stops answering without closing its connections.
void freeze_server(SmbServer& smb);
void thaw_server(SmbServer& smb);
// Unmounts (lazily when the mount is stuck) and ends the client and the server;
// safe to call more than once.
void stop(SmbServer& smb);

// Share number `index` as this machine sees it through the mount, without a
// trailing slash.
std::string share_path(const SmbServer& smb, std::size_t index);

// The tails of the server's and the client's logs, for a failure message.
std::string logs(const SmbServer& smb);

// Whether `path` can be looked at within `timeout_ms`; the look runs in a child
// process, so a hanging mount cannot hang the caller.
bool path_answers(const std::string& path, int timeout_ms);

}  // namespace velmorad::smb
