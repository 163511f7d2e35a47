#include "exchange/watch.h"

#include <gtest/gtest.h>

namespace velmorad::exchange {
namespace {

TEST(DirectoryWatch, NetworkFileSystemsAreKnownByType) {
  struct Case {
    int64_t type;
    bool network;
  };
  const Case cases[] = {
      {0x6969, true},        // NFS
      {0xFF534D42, true},    // CIFS
      {0xFE534D42, true},    // SMB2
      {0x517B, true},        // SMB
      {0x65735546, true},    // FUSE
      {0x01021997, true},    // 9P
      {0x00C36400, true},    // CEPH
      {0xEF53, false},       // ext2/3/4
      {0x01021994, false},   // tmpfs
      {0x9123683E, false},   // btrfs
      {0x58465342, false},   // XFS
  };
  for (const Case& c : cases) EXPECT_EQ(network_file_system(c.type), c.network) << std::hex << c.type;
}

// A prefix that is not a directory of its own puts the names beside it: the watch
// is on the parent, the pattern carries the prefix's last part.
}  // namespace
}  // namespace velmorad::exchange
