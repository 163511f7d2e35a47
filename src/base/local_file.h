// Plain reading of a small local file (the settings file), kept here so that the
// readers that parse such files stay free of file-system calls.
#pragma once

#include <cstddef>

namespace velmorad::base {

struct LocalFile {
  int fd = -1;
};

// Opens `path` for reading. A directory does not count as a file. On failure
// `error_number` holds the errno of the refusal.
bool local_file_open(LocalFile& file, const char* path, int& error_number);
// Reads up to `size` bytes: the count read, 0 at the end of the file, -1 on a
// read error (errno in `error_number`). An interrupted read is retried.
long local_file_read(LocalFile& file, char* buffer, std::size_t size, int& error_number);
// Closes the file; safe on a file that never opened.
void local_file_close(LocalFile& file);

}  // namespace velmorad::base
