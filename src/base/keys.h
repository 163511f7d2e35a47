// Keystrokes: the key values of the bridge and the decoder that turns terminal
// input bytes into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/deadline.h"

namespace velmorad::base {

// Key values: a character key is its character code (1-255); a key without a
// character is its scan code in the high byte.
constexpr uint16_t KEYV_ALT_ESC = 0x0100;
constexpr uint16_t KEYV_ALT_F10 = 0x7100;
constexpr uint16_t KEYV_ALT_R = 0x1300;
constexpr uint16_t KEYV_ESC = 0x001B;
constexpr uint16_t KEYV_F10 = 0x4400;
constexpr uint16_t KEYV_OTHER_FUNCTION = 0xFF00;  // a function or cursor key with no command

constexpr int64_t KEY_ESCAPE_DELAY_MS = 50;  // a partial escape sequence waits this long
constexpr std::size_t KEY_PENDING_MAX = 32;  // bytes of one undecided key kept at most
constexpr std::size_t KEY_QUEUE_MAX = 256;   // decided keys waiting; more are lost

// Decodes the bytes the terminal sends for keys. Alt-Esc arrives as ESC ESC,
// Alt-R as ESC r or ESC R, Alt-F10 as the terminal's modified F10 (its kf58 string,
// CSI 21;3~) or ESC then F10. A lone ESC, once the delay has run out, is plain Esc.
// A terminal sends a chord's bytes in one write, so ESC ESC is Alt-Esc only when
// both came in one read: Esc held down repeats one ESC per read, and each of those
// is a plain Esc however close together they come.
struct KeyDecoder {
  std::string f10 = "\x1b[21~";                // the terminal's F10 (terminfo kf10)
  std::string alt_f10 = "\x1b[21;3~";          // the terminal's Alt-F10 (terminfo kf58)
  std::string pending;                         // bytes of a key not yet decided
  int64_t pending_since_ms = 0;                // when the latest pending byte came
  std::size_t pending_from_earlier_reads = 0;  // leading pending bytes of reads before the latest
  std::deque<uint16_t> keys;                   // decided keys, oldest first
};

// Feeds the bytes of one read from the terminal, received at `now_ms`.
void key_decoder_feed_chunk(KeyDecoder& decoder, const uint8_t* bytes, std::size_t count,
                            int64_t now_ms);
// Feeds one input byte received at `now_ms`, as part of the same read as the
// bytes fed before it.
void key_decoder_feed(KeyDecoder& decoder, uint8_t byte, int64_t now_ms);
// Decides a pending partial sequence whose delay has run out by `now_ms`.
void key_decoder_expire(KeyDecoder& decoder, int64_t now_ms);
// The time at which key_decoder_expire would decide the pending bytes; NO_DEADLINE
// when none.
int64_t key_decoder_deadline(const KeyDecoder& decoder);

bool key_waiting(const KeyDecoder& decoder);
// Removes and returns the next key value; only call when key_waiting.
uint16_t read_key(KeyDecoder& decoder);

}  // namespace velmorad::base
