/*
 * Checks how KeyDecoder turns terminal bytes into key codes, with the time passed in as a plain
 * number so that no test has to sleep. Bytes enter through key_decoder_feed and stay in pending
 * while they may still grow into a longer sequence; key_decoder_expire settles them once the
 * escape delay has run out, and finished keys leave through key_waiting and read_key in order of
 * arrival. The table tests go through decode, which plays this cycle; the later ones call the
 * decoder directly.
 */
#include "base/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorad::base {
namespace {

constexpr uint16_t OTHER = KEYV_OTHER_FUNCTION;

// Bytes that arrive in one read, then a pause before the next read.
struct Burst {
  std::string bytes;
  // With 0 the next burst arrives at the same millisecond, so no delay can run out between the
  // two.
  int64_t pause_ms = 0;
};

struct KeyCase {
  const char* name;
  std::vector<Burst> input;
  std::vector<uint16_t> keys;
};

// Feeds the bursts as the loop does: each read's bytes at the time it came, and a
// look at the pending bytes at every wake. After the last burst the delay runs out.
std::vector<uint16_t> decode(KeyDecoder& decoder, const std::vector<Burst>& input) {
  int64_t now = 100000;
  std::vector<uint16_t> keys;
  for (const Burst& burst : input) {
    for (unsigned char byte : burst.bytes) key_decoder_feed(decoder, byte, now);
    // The pause is added before the look at the pending bytes, so they have aged by pause_ms when
    // it happens. In the cases below 30 and 40 ms stay within the delay and 60 ms is past it.
    now += burst.pause_ms;
    key_decoder_expire(decoder, now);
  }
  // One more second outlasts the delay, so even a sequence whose last burst has no pause is
  // settled before the keys are collected.
  now += 1000;
  key_decoder_expire(decoder, now);
  EXPECT_TRUE(decoder.pending.empty());
  while (key_waiting(decoder)) keys.push_back(read_key(decoder));
  return keys;
}

// The length has to be given because a string built from a bare pointer ends at the first NUL:
// bytes("\0", 1) holds one byte, not none.
std::string bytes(const char* text, std::size_t length) { return std::string(text, length); }

TEST(Keys, BytesAndTheKeysTheyGive) {
  // A character up to 0xFF gives its code point: C3 A9 is 3 * 64 + 0x29 = 0xE9. The euro sign lies
  // above that range and gives OTHER. Literals such as "\xe9" "a" are split because a hex escape
  // takes in every hex digit that follows, so the letter would become part of the number.
  const KeyCase cases[] = {
      // The three commands in each of their forms.
      {"Alt-Esc", {{"\x1b\x1b"}}, {KEYV_ALT_ESC}},
      {"Alt-R", {{"\x1br"}}, {KEYV_ALT_R}},
      {"Alt-Shift-R", {{"\x1bR"}}, {KEYV_ALT_R}},
      {"Alt-F10 as CSI 21;3~", {{"\x1b[21;3~"}}, {KEYV_ALT_F10}},
      {"Alt-F10 as ESC then F10", {{"\x1b\x1b[21~"}}, {KEYV_ALT_F10}},

      // Keys without a command.
      {"plain Esc once the delay ran out", {{"\x1b", 60}}, {KEYV_ESC}},
      {"plain F10", {{"\x1b[21~"}}, {KEYV_F10}},
      {"plain r", {{"r"}}, {0x0072}},
      {"Ctrl-C", {{"\x03"}}, {0x0003}},
      {"Ctrl-Space (NUL)", {{bytes("\0", 1)}}, {0}},
      {"Enter, Tab, Backspace", {{"\r\t\x7f"}}, {0x0D, 0x09, 0x7F}},
      {"cursor up, CSI", {{"\x1b[A"}}, {OTHER}},
      {"cursor up, SS3", {{"\x1bOA"}}, {OTHER}},
      {"Ctrl-right", {{"\x1b[1;5C"}}, {OTHER}},
      {"Delete", {{"\x1b[3~"}}, {OTHER}},
      {"F1, SS3", {{"\x1bOP"}}, {OTHER}},
      {"Shift-F1, old SS3 form", {{"\x1bO2P"}}, {OTHER}},
      {"F1, Linux console", {{"\x1b[[A"}}, {OTHER}},
      {"F12", {{"\x1b[24~"}}, {OTHER}},
      {"Alt-Up with the ESC prefix", {{"\x1b\x1b[A"}}, {OTHER}},
      {"Alt-F1 with the ESC prefix", {{"\x1b\x1bOP"}}, {OTHER}},
      {"Alt-x", {{"\x1bx"}}, {OTHER}},
      {"Alt-Enter", {{"\x1b\r"}}, {OTHER}},
      {"Alt-[ once the delay ran out", {{"\x1b[", 60}}, {OTHER}},
      {"Alt-O once the delay ran out", {{"\x1bO", 60}}, {OTHER}},

      // UTF-8: one key per character.
      {"e acute", {{"\xc3\xa9"}}, {0x00E9}},
      {"euro sign", {{"\xe2\x82\xac"}}, {OTHER}},
      {"emoji", {{"\xf0\x9f\x98\x80"}}, {OTHER}},
      {"Alt-e acute", {{"\x1b\xc3\xa9"}}, {OTHER}},
      {"UTF-8 split over two reads", {{"\xe2", 10}, {"\x82", 10}, {"\xac"}}, {OTHER}},
      {"an 8-bit byte alone", {{"\xe9", 60}}, {0x00E9}},
      {"an 8-bit byte before a letter",
       {{"\xe9"
         "a"}},
       {0x00E9, 'a'}},
      {"stray continuation byte", {{"\x80"}}, {0x0080}},
      {"overlong form is no character", {{"\xe0\x80\x80"}}, {0x00E0, 0x0080, 0x0080}},

      // The delay.
      {"Esc before the delay ran out, then r", {{"\x1b", 30}, {"r"}}, {KEYV_ALT_R}},
      {"Esc after the delay ran out, then r", {{"\x1b", 60}, {"r"}}, {KEYV_ESC, 'r'}},
      {"Esc, Esc with a pause in between", {{"\x1b", 30}, {"\x1b", 60}}, {KEYV_ALT_ESC}},
      {"Esc twice, each alone", {{"\x1b", 60}, {"\x1b", 60}}, {KEYV_ESC, KEYV_ESC}},
      {"a sequence waits for each next byte", {{"\x1b", 40}, {"[", 40}, {"A"}}, {OTHER}},
      {"a sequence cut by the delay", {{"\x1b[2", 60}, {"1~"}}, {OTHER, '1', '~'}},
      {"Alt-Esc, then [ after the delay", {{"\x1b\x1b", 60}, {"["}}, {KEYV_ALT_ESC, '['}},
      {"ESC ESC [ left waiting", {{"\x1b\x1b[", 60}}, {OTHER}},

      // Back-to-back keys in one read.
      {"two letters", {{"ab"}}, {'a', 'b'}},
      {"two cursor keys", {{"\x1b[A\x1b[B"}}, {OTHER, OTHER}},
      {"letters around Alt-R", {{"ab\x1brc"}}, {'a', 'b', KEYV_ALT_R, 'c'}},
      {"Alt-Esc, then a letter", {{"\x1b\x1bq"}}, {KEYV_ALT_ESC, 'q'}},
      {"Alt-Esc, then Alt-R", {{"\x1b\x1b\x1br"}}, {KEYV_ALT_ESC, KEYV_ALT_R}},
      {"three ESC", {{"\x1b\x1b\x1b"}}, {KEYV_ALT_ESC, KEYV_ESC}},
      {"Alt-F10 twice", {{"\x1b[21;3~\x1b[21;3~"}}, {KEYV_ALT_F10, KEYV_ALT_F10}},
      {"Alt-F10 then Alt-Esc", {{"\x1b\x1b[21~\x1b\x1b"}}, {KEYV_ALT_F10, KEYV_ALT_ESC}},
      {"F10 then e acute", {{"\x1b[21~\xc3\xa9"}}, {KEYV_F10, 0x00E9}},
      {"a broken sequence, then Ctrl-C", {{"\x1b[2\x03"}}, {OTHER, 0x0003}},
      {"Esc then a UTF-8 character broken",
       {{"\x1b\xc3"
         "a"}},
       {OTHER, 'a'}},
      {"a runaway sequence is one key", {{"\x1b[" + std::string(100, '1') + "mx"}}, {OTHER, 'x'}},
  };
  for (const KeyCase& c : cases) {
    // A new decoder for each case keeps leftover bytes or keys of a failed case out of the next
    // one.
    KeyDecoder decoder;
    EXPECT_EQ(decode(decoder, c.input), c.keys) << c.name;
  }
}

TEST(Keys, TheTerminalsOwnF10Strings) {
  struct {
    const char* name;
    std::string input;
    std::vector<uint16_t> keys;
  } const cases[] = {
      {"its F10", "\x1bOY", {KEYV_F10}},
      {"ESC then its F10", "\x1b\x1bOY", {KEYV_ALT_F10}},
      {"its Alt-F10", "\x1b[34;9~", {KEYV_ALT_F10}},
      {"CSI 21;3~ still", "\x1b[21;3~", {KEYV_ALT_F10}},
      {"the usual F10 is another key there", "\x1b[21~", {OTHER}},
      {"a key sharing its start", "\x1bOX", {OTHER}},
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    // Replacing f10 takes its meaning away from ESC [ 21 ~, which then counts as OTHER, while ESC
    // [ 21;3 ~ stays Alt-F10 whatever alt_f10 holds. ESC O X shares two bytes with the new F10 and
    // must still end as a single key.
    decoder.f10 = "\x1bOY";
    decoder.alt_f10 = "\x1b[34;9~";
    EXPECT_EQ(decode(decoder, {{c.input}}), c.keys) << c.name;
  }

  // An empty string (the terminal has none) never stands for a key.
  KeyDecoder decoder;
  decoder.f10.clear();
  decoder.alt_f10.clear();
  EXPECT_EQ(decode(decoder, {{"\x1b", 60}}), std::vector<uint16_t>{KEYV_ESC});
  EXPECT_EQ(decode(decoder, {{"\x1b[21;3~"}}), std::vector<uint16_t>{KEYV_ALT_F10});
}

TEST(Keys, DeadlineOfPendingBytes) {
  KeyDecoder decoder;
  // -1 means that no byte is waiting, so there is no deadline to wake up for.
  EXPECT_EQ(key_decoder_deadline(decoder), -1);
  key_decoder_feed(decoder, 0x1b, 5000);
  EXPECT_EQ(key_decoder_deadline(decoder), 5000 + KEY_ESCAPE_DELAY_MS);
  // The limit is inclusive: one millisecond before the deadline the ESC still waits, at the
  // deadline itself it becomes a key.
  key_decoder_expire(decoder, 5000 + KEY_ESCAPE_DELAY_MS - 1);
  EXPECT_FALSE(key_waiting(decoder));
  key_decoder_expire(decoder, 5000 + KEY_ESCAPE_DELAY_MS);
  ASSERT_TRUE(key_waiting(decoder));
  EXPECT_EQ(read_key(decoder), KEYV_ESC);
  EXPECT_FALSE(key_waiting(decoder));
  EXPECT_EQ(key_decoder_deadline(decoder), -1);

  // A decided key leaves nothing pending.
  key_decoder_feed(decoder, 'a', 6000);
  EXPECT_EQ(key_decoder_deadline(decoder), -1);
  EXPECT_EQ(read_key(decoder), 'a');
}

TEST(Keys, KeysWaitInOrderAndGarbageStaysBounded) {
  KeyDecoder decoder;
  // The bytes of all three keys come in before the first is read, so the queue must hold them in
  // order: x, the ESC [ 5 ~ sequence as one key, y.
  for (unsigned char byte : std::string("x\x1b[5~y")) key_decoder_feed(decoder, byte, 0);
  ASSERT_TRUE(key_waiting(decoder));
  EXPECT_EQ(read_key(decoder), 'x');
  EXPECT_EQ(read_key(decoder), OTHER);
  EXPECT_EQ(read_key(decoder), 'y');
  EXPECT_FALSE(key_waiting(decoder));

  key_decoder_feed(decoder, 0x1b, 0);
  key_decoder_feed(decoder, '[', 0);
  // The digits never finish the sequence, so pending would grow to 10002 bytes without a limit.
  // The limit is checked after each byte, not just at the end, and the excess must not come out as
  // keys of its own.
  for (int i = 0; i < 10000; ++i) {
    key_decoder_feed(decoder, static_cast<uint8_t>('0' + i % 10), i);
    ASSERT_LE(decoder.pending.size(), KEY_PENDING_MAX);
  }
  EXPECT_FALSE(key_waiting(decoder));
  // The last digit came at 9999, so at 20000 the delay is long over and the whole run collapses
  // into one key.
  key_decoder_expire(decoder, 20000);
  EXPECT_TRUE(decoder.pending.empty());
  EXPECT_EQ(read_key(decoder), OTHER);

  // A flood of keys keeps the first ones and loses the rest.
  for (int i = 0; i < 1000; ++i) key_decoder_feed(decoder, 'z', 30000);
  // Nothing is read during the flood, so the queue fills up; the exact size shows that it neither
  // grows past the limit nor stops short of it.
  EXPECT_EQ(decoder.keys.size(), KEY_QUEUE_MAX);
}

TEST(Keys, RandomInputAlwaysDrains) {
  // ESC and [ appear more than once to make sequences likelier. The NUL is added separately
  // because the literal would end there.
  const std::string alphabet = std::string(
                                   "\x1b\x1b\x1b[[O;~21r3A\xc3\xa9\xe2\x82\xf0\x9f\x80"
                                   "a\r") +
                               '\0';
  // The fixed seed makes each run feed the same bytes, so a failure can be repeated.
  uint32_t seed = 7;
  for (int round = 0; round < 2000; ++round) {
    KeyDecoder decoder;
    int64_t now = 0;
    for (int i = 0; i < 40; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The index comes from the upper bits because the low bits of such a generator repeat after
      // short cycles.
      key_decoder_feed(decoder, static_cast<uint8_t>(alphabet[(seed >> 16) % alphabet.size()]),
                       now);
      ASSERT_LE(decoder.pending.size(), KEY_PENDING_MAX);
      // In about one step of seven the clock jumps past the delay, so sequences are cut at
      // arbitrary places.
      if ((seed >> 8) % 7 == 0) now += 60;
      key_decoder_expire(decoder, now);
    }
    // No byte was fed later than now, so one full delay after it nothing may be left pending.
    key_decoder_expire(decoder, now + KEY_ESCAPE_DELAY_MS);
    EXPECT_TRUE(decoder.pending.empty());
    EXPECT_EQ(key_decoder_deadline(decoder), -1);
  }
}

}  // namespace
}  // namespace velmorad::base
