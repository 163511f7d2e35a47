#include "exchange/probe.h"

#include <gtest/gtest.h>

#include <string>

#include "support/smb_share.h"
#include "support/support.h"

namespace velmorad::exchange {
namespace {

// A local directory reports its changes; a missing one cannot be told and counts
// as local.
TEST(Probe, ALocalDirectoryIsNotRemote) {
  testing::TempDir dir;
  EXPECT_FALSE(directory_is_remote(dir.path));
  EXPECT_FALSE(directory_is_remote(dir.path + "/missing"));
  EXPECT_FALSE(directory_is_remote(""));
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  const DirectoryLooks looks = look_at_directory(paths);
  EXPECT_TRUE(looks.taken);
  EXPECT_FALSE(looks.remote);
}

// A directory through an SMB mount is remote, by itself and in the start-up looks.
TEST(Probe, ADirectoryOnAShareIsRemote) {
  testing::SmbShare share;
  VELMORAD_START_SMB_SHARE(share);
  EXPECT_TRUE(directory_is_remote(share.share_dir)) << share.logs();
  ExchangePaths paths;
  build_exchange_paths(paths, (share.share_dir + "/").c_str());
  const DirectoryLooks looks = look_at_directory(paths);
  EXPECT_TRUE(looks.remote);
  EXPECT_EQ(looks.identity.error, 0);
}

}  // namespace
}  // namespace velmorad::exchange
