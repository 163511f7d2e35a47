// Standard error's outlet on Windows: a pipe nobody reads takes what it has room
// for and the rest is dropped and counted, never waited for; every line the reader
// gets is an entry whole or one cut short and ended; a pipe without a reader is
// gone; a file takes everything.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "bridge/journal_outlets.h"
#include "support/win32_support.h"

namespace velmorad::bridge {
namespace {

// Standard error pointed at `handle` for one case, and back after it.
struct StderrAt {
  explicit StderrAt(HANDLE handle) : before(GetStdHandle(STD_ERROR_HANDLE)) { SetStdHandle(STD_ERROR_HANDLE, handle); }
  ~StderrAt() { SetStdHandle(STD_ERROR_HANDLE, before); }
  HANDLE before;
};

std::string entry(int number) {
  std::string text = "entry " + std::to_string(number) + " ";
  text.resize(99, 'x');
  return text + "\n";
}

struct Counts {
  int written = 0;
  int full = 0;
  int gone = 0;
};

Counts write_entries(StderrOutlet& outlet, int from, int count) {
  Counts counts;
  for (int i = from; i < from + count; ++i) {
    const std::string text = entry(i);
    switch (stderr_outlet_write(outlet, text.data(), text.size())) {
      case OUTLET_WRITTEN: ++counts.written; break;
      case OUTLET_FULL: ++counts.full; break;
      case OUTLET_GONE: ++counts.gone; break;
    }
  }
  return counts;
}

std::string read_what_is_there(HANDLE pipe) {
  std::string bytes;
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    std::string chunk(available, '\0');
    DWORD got = 0;
    if (!ReadFile(pipe, &chunk[0], available, &got, nullptr) || got == 0) break;
    bytes.append(chunk, 0, got);
  }
  return bytes;
}

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(bytes.substr(start, end + 1 - start));
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

TEST(StderrOutletWin32, APipeNobodyReadsDropsAndCountsWhatItCannotTake) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 4096));
  {
    StderrAt redirected(writer);
    StderrOutlet outlet = stderr_outlet_open();
    ASSERT_NE(outlet.fd, -1);
    const int entries = 400;  // 40,000 bytes: ten times what the pipe holds
    const Counts first = write_entries(outlet, 0, entries);
    EXPECT_EQ(first.gone, 0);
    EXPECT_GT(first.written, 0);
    EXPECT_GT(first.full, 0) << "a pipe nobody reads took every entry";
    EXPECT_EQ(first.written + first.full, entries);

    const std::vector<std::string> lines = lines_of(read_what_is_there(reader));
    int whole = 0;
    for (const std::string& line : lines) {
      ASSERT_EQ(line.compare(0, 6, "entry "), 0) << "two entries ran together: " << line;
      ASSERT_EQ(line.back(), '\n') << "a line left unended: " << line;
      if (line.size() == 100) ++whole;
    }
    EXPECT_EQ(whole, first.written) << "every entry counted as written is there whole";

    // Read out, the pipe takes the next entry, on a line of its own.
    const Counts after = write_entries(outlet, entries, 1);
    EXPECT_EQ(after.written, 1);
    const std::vector<std::string> next = lines_of(read_what_is_there(reader));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back(), entry(entries));
    stderr_outlet_close(outlet);
  }
  CloseHandle(reader);
  CloseHandle(writer);
}

TEST(StderrOutletWin32, APipeWithoutAReaderIsGone) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 4096));
  CloseHandle(reader);
  {
    StderrAt redirected(writer);
    StderrOutlet outlet = stderr_outlet_open();
    EXPECT_EQ(write_entries(outlet, 0, 3).gone, 3);
    stderr_outlet_close(outlet);
  }
  CloseHandle(writer);
}

TEST(StderrOutletWin32, AFileTakesEveryEntry) {
  testing::TempDir dir;
  const std::string path = dir.path + "/stderr.log";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    StderrAt redirected(file);
    StderrOutlet outlet = stderr_outlet_open();
    EXPECT_EQ(write_entries(outlet, 0, 100).written, 100);
    stderr_outlet_close(outlet);
  }
  CloseHandle(file);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += entry(i);
  EXPECT_EQ(testing::read_file(path), expected);
}

TEST(DatagramOutletWin32, NoneOpensAndNothingIsSent) {
  int fd = datagram_outlet_open();
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(datagram_outlet_send(fd, "/run/systemd/journal/socket", "x", 1), OUTLET_GONE);
  datagram_outlet_close(fd);
  EXPECT_EQ(fd, -1);
}

}  // namespace
}  // namespace velmorad::bridge
