// CR LF line framing of the serial line, as a pure byte-at-a-time machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorad::link {

enum FrameResult {
  FRAME_MORE,      // the byte was taken; the line goes on
  FRAME_LINE,      // CR LF completed the line; the buffer holds it with its NUL
  FRAME_OVERFLOW,  // the line did not fit; the buffer holds what fitted with a NUL
};

struct LineFramer {
  char* buffer = nullptr;
  std::size_t length = 0;  // bytes stored
  std::size_t room = 0;    // bytes that may still be stored (size - 1 at the start)
  bool cr_held = false;
};

// A new line into `buffer` of `size` bytes (at most size - 1 characters and a NUL).
void framer_begin(LineFramer& framer, char* buffer, uint16_t size);
// Takes one received byte: whether the line goes on, is complete, or overflowed.
FrameResult framer_feed(LineFramer& framer, uint8_t byte);
// The read ran out of time: ends the text received so far, dropping a held CR.
void framer_time_out(LineFramer& framer);

}  // namespace velmorad::link
