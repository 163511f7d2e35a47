#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "exchange/probe.h"
#include "support/win32_support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;

bool same_identity(const DirectoryIdentity& a, const DirectoryIdentity& b) {
  return a.error == 0 && b.error == 0 && a.device == b.device && a.inode == b.inode;
}

// By the path alone where it names a share; by the drive's type where it names a
// drive. Wine maps Z: to the root of the Unix file system, a local disk.
TEST(ProbeWin32, ADirectoryIsRemoteByItsUncPathOrItsDrive) {
  TempDir dir;
  const struct {
    std::string directory;
    bool remote;
  } cases[] = {
      {"//pc/icv/lane1", true},
      {"\\\\pc\\icv\\lane1", true},
      {"\\\\pc\\icv", true},
      {"//pc.example.net/icv$/", true},
      {"\\\\?\\UNC\\pc\\icv\\lane1", true},
      {dir.path, false},
      {dir.path + "/missing", false},  // by its drive: a missing folder of a local disk
      {"\\\\?\\" + dir.path, false},
      {"\\\\.\\COM1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(directory_is_remote(c.directory), c.remote) << c.directory;
}

// A drive that Windows calls remote (a mapped share): its folders are remote, so
// the bridge looks for changes there itself, and the probe works there as anywhere.
TEST(ProbeWin32, AFolderOfARemoteDriveIsRemote) {
  VELMORAD_NETWORK_DRIVE_OR_SKIP(drive);
  TempDir dir(drive);
  for (const std::string& directory : {drive, drive + "/", drive + "\\", dir.path, dir.path + "/missing"}) {
    EXPECT_TRUE(directory_is_remote(directory)) << directory;
  }
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  const DirectoryLooks looks = look_at_directory(paths);
  EXPECT_TRUE(looks.remote);
  EXPECT_TRUE(looks.probe.writable) << looks.probe.error_number;
  EXPECT_EQ(looks.identity.error, 0);
}

TEST(ProbeWin32, AWritableDirectoryIsFoundSoAndKeepsNoTrialFile) {
  TempDir dir;
  for (const std::string& directory : {dir.path, dir.path + "/", dir.path + "\\"}) {
    const DirectoryProbe probe = probe_directory(directory);
    EXPECT_TRUE(probe.exists) << directory;
    EXPECT_TRUE(probe.is_directory) << directory;
    EXPECT_TRUE(probe.writable) << directory << ": " << probe.error_number;
  }
  WIN32_FIND_DATAA entry{};
  const HANDLE search = FindFirstFileA((dir.path + "/*").c_str(), &entry);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  int names = 0;
  do {
    if (std::string(entry.cFileName) != "." && std::string(entry.cFileName) != "..") ++names;
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  EXPECT_EQ(names, 0);
}

TEST(ProbeWin32, WhatIsNoWritableDirectorySaysWhy) {
  TempDir dir;
  testing::write_file(dir.path + "/file", "x");
  const DirectoryProbe missing = probe_directory(dir.path + "/missing");
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.error_number, ENOENT);
  const DirectoryProbe file = probe_directory(dir.path + "/file");
  EXPECT_TRUE(file.exists);
  EXPECT_FALSE(file.is_directory);
  EXPECT_EQ(file.error_number, ENOTDIR);
  EXPECT_TRUE(is_directory(dir.path));
  EXPECT_FALSE(is_directory(dir.path + "/file"));
  EXPECT_FALSE(is_directory(""));
}

// The same directory twice is the same identity, another one is not.
TEST(ProbeWin32, TheLooksNameTheDirectoryByItsIdentity) {
  TempDir dir;
  ASSERT_TRUE(testing::make_directory(dir.path + "/icv"));
  ExchangePaths slash;
  ExchangePaths glued;
  ExchangePaths other;
  build_exchange_paths(slash, (dir.path + "/icv/").c_str());
  build_exchange_paths(glued, (dir.path + "/icv").c_str());
  build_exchange_paths(other, (dir.path + "/").c_str());
  const DirectoryLooks a = look_at_directory(slash);
  const DirectoryLooks b = look_at_directory(slash);
  const DirectoryLooks c = look_at_directory(other);
  const DirectoryLooks d = look_at_directory(glued);
  EXPECT_TRUE(a.taken);
  EXPECT_TRUE(a.probe.writable);
  EXPECT_FALSE(a.remote);
  EXPECT_FALSE(a.setting_is_directory);
  EXPECT_TRUE(d.setting_is_directory) << "a folder named without its '/'";
  EXPECT_TRUE(same_identity(a.identity, b.identity));
  EXPECT_FALSE(same_identity(a.identity, c.identity));
  const DirectoryLooks missing = [&] {
    ExchangePaths gone;
    build_exchange_paths(gone, (dir.path + "/gone/").c_str());
    return look_at_directory(gone);
  }();
  EXPECT_EQ(missing.identity.error, ENOENT);
  EXPECT_FALSE(missing.probe.exists);
}

}  // namespace
}  // namespace velmorad::exchange
