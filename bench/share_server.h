// A Samba server on 127.0.0.1 with guest shares over local directories, mounted on
// this PC through the FUSE SMB client smbnetfs: the shared transaction directory of
// an authorizer on another PC, with the server's side writable by the bench.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmorad::bench {

struct ShareServer {
  std::string root;                      // everything of the server and the client
  std::vector<std::string> names;        // the shares
  std::vector<std::string> server_dirs;  // one per share, as the server's programs see it
  std::string mount_dir;                 // where smbnetfs mounts the network
  int port = 0;
  pid_t server = -1;                     // smbd, leader of its process group
  pid_t client = -1;                     // smbnetfs, leader of its process group
};

// What of smbd, smbnetfs, fusermount3 and /dev/fuse is missing; "" when nothing.
std::string share_tools_missing();

// Starts smbd on a free port of 127.0.0.1 with one guest share per name in `names`
// (each over an empty directory of its own below `root`) and mounts them with
// smbnetfs; returns once every share answers through the mount. On failure `why`
// says what went wrong, with the logs' tails, and nothing is left running.
bool start_share_server(ShareServer& share, const std::string& root, const std::vector<std::string>& names,
                        std::string& why);

// Share number `index` as this PC sees it through the mount, with a trailing slash.
std::string share_mount_path(const ShareServer& share, std::size_t index);

// Unmounts and ends the client and the server; safe to call more than once.
void stop_share_server(ShareServer& share);

}  // namespace velmorad::bench
