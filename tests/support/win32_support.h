// What the Windows tests share: a folder of their own and plain file access.
// Paths are UTF-8 with '/' between their parts, as the settings file gives them.
#pragma once

#include <cstdlib>
#include <string>

namespace velmorad::testing {

// A new empty folder under the user's temporary folder, removed with what it holds.
struct TempDir {
  TempDir();
  explicit TempDir(const std::string& under);  // in that folder instead (a drive's root: "N:")
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;  // "C:/users/.../Temp/velmorad-test-..." without a '/' at its end
};

// The drive of the type remote that scripts/wine.sh makes ("N:", from
// VELMORAD_NETWORK_DRIVE), "" when none is named.
std::string network_drive();

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);
bool make_directory(const std::string& path);
void sleep_ms(int ms);

// The authorizer's stand-in, velmorad_exchange_writer beside the test program, in
// a process of its own: `action` is put, move or remove (see its source). True
// when it did so; waits for it to end, 10 s at the most.
bool run_exchange_writer(const std::string& action, const std::string& path, const std::string& text = "");

}  // namespace velmorad::testing

// Sets `drive` to the remote drive, or skips the test without one (fails it in CI).
#define VELMORAD_NETWORK_DRIVE_OR_SKIP(drive)                                               \
  const std::string drive = ::velmorad::testing::network_drive();                            \
  if (drive.empty()) {                                                                       \
    const char* why = "no drive of the type remote: VELMORAD_NETWORK_DRIVE is unset "         \
                      "(scripts/wine.sh sets it)";                                           \
    if (std::getenv("CI") != nullptr) FAIL() << why;                                         \
    GTEST_SKIP() << why;                                                                     \
  }
