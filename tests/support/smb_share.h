// A real SMB share for tests: a Samba server (smbd) of the test's own on the
// loopback, sharing a temporary directory to guests, mounted on this machine through
// a FUSE SMB client (smbnetfs). The test plays the far PC on `server_dir` and points
// the code under test at `share_dir`, the same directory through the mount.
//
// Everything the share starts runs in process groups of its own and dies with the
// test process; every wait is bounded, and the mount is taken down lazily when it
// is stuck, so a hung server or client cannot hang the test run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "support/support.h"

namespace velmorad::testing {

struct SmbShare {
  SmbShare();
  ~SmbShare();  // stop_smb_share
  SmbShare(const SmbShare&) = delete;
  SmbShare& operator=(const SmbShare&) = delete;

  TempDir dir;             // holds all of the below and the two programs' state and logs
  std::string server_dir;  // the shared directory as the server sees it
  std::string mount_dir;   // where the client is mounted
  std::string share_dir;   // the shared directory through the mount, without a trailing slash
  int port = 0;            // the server's TCP port on 127.0.0.1
  pid_t server = -1;       // smbd, leader of its process group
  pid_t client = -1;       // smbnetfs, leader of its process group
  bool frozen = false;
  // How long the client waits for an answer from the server before it fails the
  // call (milliseconds, at least 1000): how long a look at a frozen server hangs.
  int client_timeout_ms = 20000;

  // The tails of the server's and the client's logs, for a failure message.
  std::string logs() const;
};

// What is missing on this machine to run a share (smbd, smbnetfs, fusermount3,
// /dev/fuse), empty when nothing is.
std::string smb_share_missing();

// Starts the server on a free port and mounts its share; false with the reason
// when either does not come up in time (everything started is stopped again).
bool start_smb_share(SmbShare& share, std::string& why);
// Starts the server again on the same port and directory, after stop_smb_server.
bool start_smb_server(SmbShare& share, std::string& why);
// Ends the server (its connections with it); the mount stays and fails until the
// server is back.
void stop_smb_server(SmbShare& share);
// Stops and continues the server's processes (SIGSTOP, SIGCONT): a server that
// stops answering without closing its connections.
void freeze_smb_server(SmbShare& share);
void thaw_smb_server(SmbShare& share);
// Unmounts (lazily when the mount is stuck) and ends the client and the server.
void stop_smb_share(SmbShare& share);

// Whether `path` can be looked at within `timeout_ms`; the look runs in a child
// process, so a hanging mount cannot hang the caller.
bool path_answers(const std::string& path, int timeout_ms);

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
