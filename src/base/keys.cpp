#include "base/keys.h"

#include <algorithm>
#include <string>

namespace velmorad::base {

namespace {

constexpr char ESC = '\x1b';

enum MatchStatus {
  MATCH_NEED_MORE,  // the bytes so far may still grow into a longer key
  MATCH_KEY,        // `consumed` bytes make one key
};

struct Match {
  MatchStatus status = MATCH_NEED_MORE;
  uint16_t key = 0;
  std::size_t consumed = 0;
};

Match key_of(uint16_t key, std::size_t consumed) { return Match{MATCH_KEY, key, consumed}; }

uint8_t byte_at(const std::string& s, std::size_t i) { return static_cast<uint8_t>(s[i]); }

// Continuation bytes a UTF-8 lead byte announces; 0 for a byte that leads nothing.
std::size_t utf8_continuations(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

// Whether `byte` may stand at position `index` (1-3) after `lead`: the second byte
// of some leads is narrower, which keeps out overlong forms and surrogates.
bool utf8_continuation_fits(uint8_t lead, std::size_t index, uint8_t byte) {
  uint8_t low = 0x80, high = 0xBF;
  if (index == 1) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  return byte >= low && byte <= high;
}

enum Utf8Result { UTF8_PARTIAL, UTF8_COMPLETE, UTF8_BROKEN };

// Looks at the UTF-8 character that starts at `start`; `end` receives the position
// after it (complete) or of the byte that does not fit (broken).
Utf8Result scan_utf8(const std::string& s, std::size_t start, std::size_t& end, uint32_t& code) {
  const uint8_t lead = byte_at(s, start);
  const std::size_t need = utf8_continuations(lead);
  code = lead & (0x7Fu >> (need + 1));
  for (std::size_t i = 1; i <= need; ++i) {
    if (start + i >= s.size()) return UTF8_PARTIAL;
    const uint8_t byte = byte_at(s, start + i);
    if (!utf8_continuation_fits(lead, i, byte)) {
      end = start + i;
      return UTF8_BROKEN;
    }
    code = (code << 6) | (byte & 0x3Fu);
  }
  end = start + need + 1;
  return UTF8_COMPLETE;
}

// A control sequence that starts with ESC at `start` followed by '[' (CSI) or 'O'
// (SS3): parameter and intermediate bytes, then one final byte 0x40-0x7E. The
// Linux console's F1-F5 (ESC [ [ A) take one byte after the second '['.
Utf8Result scan_sequence(const std::string& s, std::size_t start, std::size_t& end) {
  std::size_t i = start + 2;
  if (s[start + 1] == '[' && i < s.size() && s[i] == '[') {
    if (i + 1 >= s.size()) return UTF8_PARTIAL;
    const uint8_t byte = byte_at(s, i + 1);
    end = (byte >= 0x20 && byte <= 0x7E) ? i + 2 : i + 1;
    return (byte >= 0x20 && byte <= 0x7E) ? UTF8_COMPLETE : UTF8_BROKEN;
  }
  for (; i < s.size(); ++i) {
    const uint8_t byte = byte_at(s, i);
    if (byte >= 0x20 && byte <= 0x3F) continue;
    end = (byte >= 0x40 && byte <= 0x7E) ? i + 1 : i;
    return (byte >= 0x40 && byte <= 0x7E) ? UTF8_COMPLETE : UTF8_BROKEN;
  }
  return UTF8_PARTIAL;
}

struct SpecialKey {
  std::string text;
  uint16_t key;
};

// The terminal's own strings for the keys that matter, with the fall-backs.
void special_keys(const KeyDecoder& decoder, SpecialKey (&out)[4]) {
  const bool f10_usable = !decoder.f10.empty() && decoder.f10[0] == ESC;
  const bool alt_f10_usable = !decoder.alt_f10.empty() && decoder.alt_f10[0] == ESC;
  out[0] = {alt_f10_usable ? decoder.alt_f10 : std::string(), KEYV_ALT_F10};
  out[1] = {f10_usable ? std::string(1, ESC) + decoder.f10 : std::string(), KEYV_ALT_F10};
  out[2] = {"\x1b[21;3~", KEYV_ALT_F10};
  out[3] = {f10_usable ? decoder.f10 : std::string(), KEYV_F10};
}

// Decides what the front of `s` is. With `expired`, the bytes will not grow any
// more and the answer is always a key.
Match classify(const KeyDecoder& decoder, const std::string& s, bool expired) {
  const uint8_t first = byte_at(s, 0);
  if (first != ESC) {
    if (utf8_continuations(first) == 0) return key_of(first, 1);
    std::size_t end = 0;
    uint32_t code = 0;
    switch (scan_utf8(s, 0, end, code)) {
      case UTF8_COMPLETE:
        return key_of(code < 0x100 ? static_cast<uint16_t>(code) : KEYV_OTHER_FUNCTION, end);
      case UTF8_BROKEN:
        // Not UTF-8 after all (a terminal in an 8-bit code page): the byte itself.
        return key_of(first, 1);
      case UTF8_PARTIAL:
        return expired ? key_of(first, 1) : Match{};
    }
  }

  // An ESC whose read ended with it, then an ESC of a later read: two keystrokes.
  if (s.size() >= 2 && byte_at(s, 1) == ESC && decoder.pending_from_earlier_reads == 1) {
    return key_of(KEYV_ESC, 1);
  }

  SpecialKey specials[4];
  special_keys(decoder, specials);
  bool may_grow = false;
  const SpecialKey* found = nullptr;
  for (const SpecialKey& special : specials) {
    if (special.text.empty()) continue;
    if (s.size() < special.text.size()) {
      if (special.text.compare(0, s.size(), s) == 0) may_grow = true;
    } else if (s.compare(0, special.text.size(), special.text) == 0) {
      if (found == nullptr || special.text.size() > found->text.size()) found = &special;
    }
  }
  if (may_grow && !expired) return Match{};
  if (found != nullptr) return key_of(found->key, found->text.size());

  if (s.size() == 1) return expired ? key_of(KEYV_ESC, 1) : Match{};
  const uint8_t second = byte_at(s, 1);
  std::size_t start = 0;  // where a control sequence begins
  if (second == ESC) {
    if (s.size() == 2) return expired ? key_of(KEYV_ALT_ESC, 2) : Match{};
    // ESC ESC [ and ESC ESC O start a function key with the Alt prefix.
    if (s[2] != '[' && s[2] != 'O') return key_of(KEYV_ALT_ESC, 2);
    start = 1;
  } else if (second == 'r' || second == 'R') {
    return key_of(KEYV_ALT_R, 2);
  } else if (second != '[' && second != 'O') {
    if (utf8_continuations(second) == 0) return key_of(KEYV_OTHER_FUNCTION, 2);
    std::size_t end = 0;
    uint32_t code = 0;
    Utf8Result result = scan_utf8(s, 1, end, code);
    if (result == UTF8_PARTIAL) return expired ? key_of(KEYV_OTHER_FUNCTION, s.size()) : Match{};
    // A broken character ends before the byte that does not fit.
    return key_of(KEYV_OTHER_FUNCTION, end);
  }
  std::size_t end = 0;
  Utf8Result result = scan_sequence(s, start, end);
  if (result == UTF8_PARTIAL) return expired ? key_of(KEYV_OTHER_FUNCTION, s.size()) : Match{};
  return key_of(KEYV_OTHER_FUNCTION, end);
}

void push_key(KeyDecoder& decoder, uint16_t key) {
  // A full queue loses the keystroke, as a full keyboard buffer does.
  if (decoder.keys.size() < KEY_QUEUE_MAX) decoder.keys.push_back(key);
}

void decide_pending(KeyDecoder& decoder, bool expired) {
  while (!decoder.pending.empty()) {
    Match match = classify(decoder, decoder.pending, expired);
    if (match.status == MATCH_NEED_MORE) return;
    push_key(decoder, match.key);
    decoder.pending.erase(0, match.consumed);
    decoder.pending_from_earlier_reads -=
        std::min(decoder.pending_from_earlier_reads, match.consumed);
  }
}

}  // namespace

void key_decoder_feed(KeyDecoder& decoder, uint8_t byte, int64_t now_ms) {
  // A sequence that runs on past the limit keeps its first bytes; the parameter
  // bytes beyond are dropped until its final byte decides it.
  if (decoder.pending.size() >= KEY_PENDING_MAX && byte >= 0x20 && byte <= 0x3F) {
    decoder.pending_since_ms = now_ms;
    return;
  }
  decoder.pending.push_back(static_cast<char>(byte));
  decoder.pending_since_ms = now_ms;
  decide_pending(decoder, false);
}

void key_decoder_feed_chunk(KeyDecoder& decoder, const uint8_t* bytes, std::size_t count,
                            int64_t now_ms) {
  decoder.pending_from_earlier_reads = decoder.pending.size();
  for (std::size_t i = 0; i < count; ++i) key_decoder_feed(decoder, bytes[i], now_ms);
}

void key_decoder_expire(KeyDecoder& decoder, int64_t now_ms) {
  if (decoder.pending.empty() || now_ms - decoder.pending_since_ms < KEY_ESCAPE_DELAY_MS) return;
  decide_pending(decoder, true);
}

int64_t key_decoder_deadline(const KeyDecoder& decoder) {
  return decoder.pending.empty() ? NO_DEADLINE : decoder.pending_since_ms + KEY_ESCAPE_DELAY_MS;
}

bool key_waiting(const KeyDecoder& decoder) { return !decoder.keys.empty(); }

uint16_t read_key(KeyDecoder& decoder) {
  const uint16_t key = decoder.keys.front();
  decoder.keys.pop_front();
  return key;
}

}  // namespace velmorad::base
