// What the looks of both platforms share: the order names are tried in, the
// answer's first line taken from the bytes read, the request's line ends, and the
// hidden names a request is written under. looks.cpp (POSIX) and looks_win32.cpp
// make the calls; looks_common.cpp holds these and the looks' plain rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/looks.h"

namespace velmorad::exchange {

// The names of `names` that match `own` (an exchange path's name) without case
// but are spelled otherwise, in the order listed.
std::vector<std::string> case_variants(const std::vector<std::string>* names, const std::string& own);
// The own name first, then its other spellings: the order every look goes in.
std::vector<std::string> own_name_first(const std::vector<std::string>* names, const std::string& own);
// Whether `names` (null: none) holds `name` as it is spelled.
bool listed(const std::vector<std::string>* names, const std::string& name);

// The platform's: opens and reads the answer at `path` (which a look just found
// a regular file, or a trusted view holds), only when it is a regular file still.
void read_answer(const std::string& path, AnswerSeen& out);

// Takes `count` bytes read from the answer into its first line as a DOS text file
// gives it (CR dropped, Ctrl-Z ends it, an LF or the 254th character ends the
// line). True, with `out.state` SEEN_COMPLETE, once the line is complete.
bool take_answer_bytes(const char* bytes, std::size_t count, AnswerSeen& out);

// One read of the answer for read_first_line: how many bytes came (0: the end), or
// that it failed, its errno and whether it will fail again.
struct ChunkRead {
  std::size_t got = 0;
  bool failed = false;
  int error = 0;
  bool lasting = false;
};

// Reads the answer up to its first line end, each read made by the platform's
// `read_chunk(buffer, room)`. `size` is the file's size when it was opened: once
// that much is read without a line end the line is partial as of now, and a
// further read would only say the end is reached.
template <typename ReadChunk>
void read_first_line(int64_t size, AnswerSeen& out, ReadChunk read_chunk) {
  char chunk[512];
  int64_t consumed = 0;
  for (;;) {
    if (consumed > 0 && consumed >= size) {
      out.state = SEEN_PARTIAL;
      out.file.size = consumed;
      return;
    }
    ++out.calls;
    const ChunkRead read = read_chunk(chunk, sizeof chunk);
    if (read.failed) {
      out.error = read.error;
      out.state = read.lasting ? SEEN_UNREADABLE : SEEN_FAILED;
      return;
    }
    if (read.got == 0) {
      out.state = SEEN_PARTIAL;  // ended before the line did
      out.file.size = consumed;  // what was read counts: the file may have grown since
      return;
    }
    consumed += static_cast<int64_t>(read.got);
    if (take_answer_bytes(chunk, read.got, out)) return;
  }
}

// The next portion of the request line from `at` into `out` (`room` bytes), every
// LF stored as CR LF; moves `at` on and returns how many bytes `out` holds.
std::size_t request_portion(const char* line, std::size_t length, std::size_t& at, char* out,
                            std::size_t room);

// How often a hidden name is tried afresh while the one drawn is taken.
constexpr int HIDDEN_NAME_TRIES = 100;
// `stem` with six letters or digits drawn from `state` (seeded once by the caller
// from the process and the clock) appended.
std::string hidden_name(const std::string& stem, uint64_t& state);

}  // namespace velmorad::exchange
