/*
 * Checks how files are opened, read, closed and found by a name in other letter case under
 * Windows. Each test makes its files in a TempDir and names them with forward slashes and
 * backslashes. The LocalFile record must hold fd -1 after a failed open and after a close, and
 * reading a record that was never opened must fail with EBADF.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/local_file.h"
#include "support/win32_support.h"

namespace velmorad::base {
namespace {

using testing::TempDir;

// A negative count ends the loop just as the 0 at the end of the file does, so the check after it
// tells a complete read from a failed one.
std::string read_all(LocalFile& file) {
  std::string text;
  char chunk[7];  // smaller than the text: several reads
  int error_number = 0;
  long got;
  while ((got = local_file_read(file, chunk, sizeof chunk, error_number)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(got, 0) << error_number;
  return text;
}

TEST(LocalFileWin32, AFileIsReadToItsEndAsItsBytes) {
  TempDir dir;
  // Text mode would spoil this content: the Windows C runtime would turn each CR LF into LF and
  // take the final \x1a, Ctrl-Z, as the end of the file.
  const std::string text = "SerialPort=COM2\r\nPortIrq=3\r\n\x1a";
  for (const std::string& path : {dir.path + "/VELMORAD.SET", dir.path + "\\VELMORAD.SET"}) {
    testing::write_file(dir.path + "/VELMORAD.SET", text);
    LocalFile file;
    int error_number = -1;
    ASSERT_TRUE(local_file_open(file, path.c_str(), error_number)) << path << ": " << error_number;
    EXPECT_EQ(error_number, 0);
    EXPECT_EQ(read_all(file), text);
    local_file_close(file);
    EXPECT_EQ(file.fd, -1);
    local_file_close(file);  // twice is harmless
  }
}

// Only a regular file is opened; a device never is, so that a settings path that
// names the POS's port does not take it.
TEST(LocalFileWin32, WhatIsNoFileIsRefusedWithWhatItIs) {
  TempDir dir;
  const struct {
    std::string path;
    int error_number;
    const char* not_a_file;
  } cases[] = {
      {dir.path + "/missing.set", ENOENT, ""},
      {dir.path + "/missing/VELMORAD.SET", ENOENT, ""},
      {dir.path, EISDIR, "a directory"},
      {"NUL", EINVAL, "a character device"},
      {"COM1", EINVAL, "a character device"},
      {"\\\\.\\pipe\\velmorad", EINVAL, "a character device"},
  };
  for (const auto& c : cases) {
    LocalFile file;
    int error_number = 0;
    std::string not_a_file = "unchanged";
    EXPECT_FALSE(local_file_open(file, c.path.c_str(), error_number, &not_a_file)) << c.path;
    EXPECT_EQ(error_number, c.error_number) << c.path;
    EXPECT_EQ(not_a_file, c.not_a_file) << c.path;
    EXPECT_EQ(file.fd, -1) << c.path;
  }
  LocalFile never_opened;
  int error_number = 0;
  char byte;
  EXPECT_EQ(local_file_read(never_opened, &byte, 1, error_number), -1);
  EXPECT_EQ(error_number, EBADF);
}

TEST(LocalFileWin32, ANameIsFoundWithoutCaseAsItIsSpelled) {
  TempDir dir;
  testing::write_file(dir.path + "/Velmorad.Set", "x");
  ASSERT_TRUE(testing::make_directory(dir.path + "/SUB"));
  // The folder and its separator come back as they were asked for and the last part as the disk
  // spells it. Without a match the result is emptied, not left as it was.
  const struct {
    std::string wanted;
    bool found;
    std::string as;
  } cases[] = {
      {dir.path + "/VELMORAD.SET", true, dir.path + "/Velmorad.Set"},
      {dir.path + "\\velmorad.set", true, dir.path + "\\Velmorad.Set"},
      {dir.path + "/sub", false, ""},  // a folder is no settings file
      {dir.path + "/OTHER.SET", false, ""},
      {dir.path + "/", false, ""},
      {dir.path + "/missing/VELMORAD.SET", false, ""},
  };
  for (const auto& c : cases) {
    std::string found = "unchanged";
    EXPECT_EQ(local_file_find_without_case(c.wanted.c_str(), found), c.found) << c.wanted;
    EXPECT_EQ(found, c.as) << c.wanted;
  }
}

}  // namespace
}  // namespace velmorad::base
