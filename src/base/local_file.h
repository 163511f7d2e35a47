// Plain reading of a small local file (the settings file), kept here so that the
// readers that parse such files stay free of file-system calls. Nothing here
// writes: the only files the bridge makes are the exchange's, in exchange/.
// local_file.cpp on Linux, local_file_win32.cpp on Windows.
#pragma once

#include <cstddef>
#include <string>

namespace velmorad::base {

struct LocalFile {
  // The open file, -1 when none: a descriptor on Linux; on Windows its HANDLE,
  // held as HandleToLong gives it (Windows keeps handle values within 32 bits so
  // that they can be passed this way), with INVALID_HANDLE_VALUE as -1.
  int fd = -1;
};

// Opens `path` for reading; only a regular file counts. Opening never waits: a
// FIFO or a device by that name is refused without a read. On failure
// `error_number` holds the errno of the refusal (EISDIR for a directory, EINVAL
// for another kind of entry), and `not_a_file`, when given, receives what the
// entry is instead ("a FIFO", "a link to /dev/zero, a character device"); it stays
// empty when nothing is there or the refusal came from the system.
bool local_file_open(LocalFile& file, const char* path, int& error_number,
                     std::string* not_a_file = nullptr);
// Reads up to `size` bytes: the count read, 0 at the end of the file, -1 on a
// read error (errno in `error_number`). An interrupted read is retried.
long local_file_read(LocalFile& file, char* buffer, std::size_t size, int& error_number);
// Closes the file; safe on a file that never opened.
void local_file_close(LocalFile& file);

// Looks in the directory of `path` for a regular file whose name is the last
// component of `path` with letters compared without case (a file copied from a
// system that ignores case). `found` receives its path: the directory as written
// plus the name as spelled there. Of several, the first in byte order.
bool local_file_find_without_case(const char* path, std::string& found);

}  // namespace velmorad::base
