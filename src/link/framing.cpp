#include "link/framing.h"

namespace velmorad::link {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

void terminate(LineFramer& framer) {
  if (framer.buffer != nullptr) framer.buffer[framer.length] = '\0';
}

// Returns false when the byte does not fit; the text so far is then terminated.
bool store(LineFramer& framer, uint8_t byte) {
  if (framer.room == 0) {
    terminate(framer);
    return false;
  }
  framer.buffer[framer.length++] = static_cast<char>(byte);
  --framer.room;
  return true;
}

}  // namespace

void framer_begin(LineFramer& framer, char* buffer, uint16_t size) {
  // A buffer of size 0 has no place even for the NUL: nothing is ever written to it.
  framer.buffer = size > 0 ? buffer : nullptr;
  framer.length = 0;
  framer.room = size > 0 && buffer != nullptr ? static_cast<std::size_t>(size) - 1 : 0;
  framer.cr_held = false;
}

FrameResult framer_feed(LineFramer& framer, uint8_t byte) {
  if (framer.cr_held) {
    framer.cr_held = false;
    if (byte == LF) {
      // Neither the CR nor the LF is stored, so CR LF completes even a full buffer.
      terminate(framer);
      return FRAME_LINE;
    }
    // A CR not followed by LF is data; when it does not fit, the byte that came
    // after it is lost with it.
    if (!store(framer, CR)) return FRAME_OVERFLOW;
  }
  if (byte == CR) {
    framer.cr_held = true;
    return FRAME_MORE;
  }
  return store(framer, byte) ? FRAME_MORE : FRAME_OVERFLOW;
}

void framer_time_out(LineFramer& framer) {
  framer.cr_held = false;
  terminate(framer);
}

}  // namespace velmorad::link
