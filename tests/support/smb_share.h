// A real SMB share for tests (support/smb_server.h) over a temporary directory of
// the test's own. The test plays the far PC on `server_dir` and points the code
// under test at `share_dir`, the same directory through the mount.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "support/smb_server.h"
#include "support/support.h"

namespace velmorad::testing {

struct SmbShare {
  SmbShare() = default;
  ~SmbShare();  // stop_smb_share
  SmbShare(const SmbShare&) = delete;
  SmbShare& operator=(const SmbShare&) = delete;

  TempDir dir;             // holds the shared directory and the two programs' state and logs
  smb::SmbServer smb;      // the server and the client, with the one share
  std::string server_dir;  // the shared directory as the server sees it
  std::string share_dir;   // the shared directory through the mount, without a trailing slash
  // How long the client waits for an answer from the server before it fails the
  // call (milliseconds, at least 1000): how long a look at a frozen server hangs.
  int client_timeout_ms = 20000;
  int client_cache_s = 0;  // see smb::SmbServer

  // The tails of the server's and the client's logs, for a failure message.
  std::string logs() const { return smb::logs(smb); }
};

// What is missing on this machine to run a share (smbd, smbnetfs, fusermount3,
// /dev/fuse), empty when nothing is.
inline std::string smb_share_missing() { return smb::missing(); }

// Starts the server on a free port and mounts its share; false with the reason
// when either does not come up in time (everything started is stopped again).
bool start_smb_share(SmbShare& share, std::string& why);
// Starts the server again on the same port and directory, after stop_smb_server.
inline bool start_smb_server(SmbShare& share, std::string& why) { return smb::start_server(share.smb, why); }
// Ends the server (its connections with it); the mount stays and fails until the
// server is back.
inline void stop_smb_server(SmbShare& share) { smb::stop_server(share.smb); }
// Stops and continues the server's processes (SIGSTOP, SIGCONT): a server that
// stops answering without closing its connections.
inline void freeze_smb_server(SmbShare& share) { smb::freeze_server(share.smb); }
inline void thaw_smb_server(SmbShare& share) { smb::thaw_server(share.smb); }
// Unmounts (lazily when the mount is stuck) and ends the client and the server.
inline void stop_smb_share(SmbShare& share) { smb::stop(share.smb); }

using smb::path_answers;

}  // namespace velmorad::testing

// Starts `share` in a test: skips when a part is missing, except in CI (CI set in
// the environment), where that fails like any failure to start.
#define VELMORAD_START_SMB_SHARE(share)                                              \
  do {                                                                               \
    const std::string smb_missing_ = ::velmorad::testing::smb_share_missing();      \
    if (!smb_missing_.empty()) {                                                     \
      if (std::getenv("CI") != nullptr) FAIL() << "CI needs " << smb_missing_;      \
      GTEST_SKIP() << "no SMB share on this machine: " << smb_missing_               \
                   << " missing (Debian: apt-get install samba smbnetfs fuse3)";     \
    }                                                                                \
    std::string smb_why_;                                                            \
    ASSERT_TRUE(::velmorad::testing::start_smb_share(share, smb_why_)) << smb_why_; \
  } while (false)
