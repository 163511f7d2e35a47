// The console's key events, spelled and then decoded as the bridge decodes a
// terminal's bytes: each table row is the events one read of the console finds and
// the key values the bridge then acts on.
#include "console/key_events_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/keys.h"

namespace velmorad::console {
namespace {

// Left-hand flags stand for the modifiers in the tables; the right Alt and AltGr rows spell out
// RIGHT_ALT_PRESSED themselves.
constexpr DWORD ALT = LEFT_ALT_PRESSED;
constexpr DWORD CTRL = LEFT_CTRL_PRESSED;
constexpr DWORD SHIFT = SHIFT_PRESSED;
constexpr uint16_t OTHER = base::KEYV_OTHER_FUNCTION;

// The defaults give a single press with no modifiers, so a table row names only what differs. A
// release passes down = false, and a held key passes its count in repeats.
KEY_EVENT_RECORD key(WORD virtual_key, wchar_t character, DWORD state = 0, bool down = true,
                     WORD repeats = 1) {
  KEY_EVENT_RECORD event {};
  event.bKeyDown = down ? TRUE : FALSE;
  event.wRepeatCount = repeats;
  event.wVirtualKeyCode = virtual_key;
  event.uChar.UnicodeChar = character;
  event.dwControlKeyState = state;
  return event;
}

// The events as the renderer reads them: one read until a plain Esc ends it, each
// read fed to the decoder as one chunk, and the escape delay run out at the end.
std::vector<uint16_t> keys_of(const std::vector<KEY_EVENT_RECORD>& events) {
  base::KeyDecoder decoder;
  // The decoder matches these two keys by string, so it must be given the console's own spellings
  // before the first chunk is fed.
  decoder.f10 = CONSOLE_F10;
  decoder.alt_f10 = CONSOLE_ALT_F10;
  int64_t now = 1000;
  std::string read;
  // Clearing the buffer matters because spell_key_event appends: bytes left in it would be decoded
  // a second time with the next chunk.
  auto feed = [&] {
    base::key_decoder_feed_chunk(decoder, reinterpret_cast<const uint8_t*>(read.data()), read.size(), now);
    read.clear();
    now += 1;  // the next read comes at once, well within the escape delay
  };
  for (const KEY_EVENT_RECORD& event : events) {
    // A plain Esc closes its chunk so that the byte after it is not taken as part of the same key.
    // Two Esc presses go in at 1000 and 1001 and come out as two KEYV_ESC, not as one Alt-Esc.
    if (spell_key_event(event, read) == KEY_SPELLING_ENDS_READ) feed();
  }
  // Sends what was spelled since the last plain Esc; the chunk is empty when that Esc was the
  // final event.
  feed();
  // A trailing lone Esc is held back until its delay has passed. The last feed already moved the
  // clock on by 1, so this time lies just beyond the delay.
  base::key_decoder_expire(decoder, now + base::KEY_ESCAPE_DELAY_MS);
  std::vector<uint16_t> keys;
  while (base::key_waiting(decoder)) keys.push_back(base::read_key(decoder));
  return keys;
}

// An empty keys list is an expectation too: the events must produce nothing.
struct KeyCase {
  const char* name;
  std::vector<KEY_EVENT_RECORD> events;
  std::vector<uint16_t> keys;
};

TEST(ConsoleKeyEvents, GiveTheBridgesKeyValues) {
  // Characters travel as UTF-8 and come back as one value: 0x00E4 returns as 0xE4, while 0x20AC
  // does not fit in a byte and becomes OTHER. The pair 0xD83D, 0xDE00 is the single character
  // U+1F600, hence one OTHER.
  const KeyCase cases[] = {
      {"Alt-Esc", {key(VK_ESCAPE, 0x1B, ALT)}, {base::KEYV_ALT_ESC}},
      {"Alt-Esc with right Alt", {key(VK_ESCAPE, 0x1B, RIGHT_ALT_PRESSED)}, {base::KEYV_ALT_ESC}},
      {"Alt-R", {key('R', L'r', ALT)}, {base::KEYV_ALT_R}},
      {"Alt-Shift-R", {key('R', L'R', ALT | SHIFT)}, {base::KEYV_ALT_R}},
      {"Alt-R without its character", {key('R', 0, ALT)}, {base::KEYV_ALT_R}},
      {"Alt-F10", {key(VK_F10, 0, ALT)}, {base::KEYV_ALT_F10}},
      {"F10", {key(VK_F10, 0)}, {base::KEYV_F10}},
      {"Shift-F10 has no command", {key(VK_F10, 0, SHIFT)}, {OTHER}},
      {"Ctrl-Alt-F10 has no command", {key(VK_F10, 0, ALT | CTRL)}, {OTHER}},
      {"plain Esc", {key(VK_ESCAPE, 0x1B)}, {base::KEYV_ESC}},
      {"Esc twice in one read stays two", {key(VK_ESCAPE, 0x1B), key(VK_ESCAPE, 0x1B)},
       {base::KEYV_ESC, base::KEYV_ESC}},
      {"Esc repeated by the keyboard never quits", {key(VK_ESCAPE, 0x1B, 0, true, 3)}, {base::KEYV_ESC}},
      {"a letter", {key('A', L'a')}, {'a'}},
      {"a letter repeated", {key('A', L'a', 0, true, 3)}, {'a', 'a', 'a'}},
      {"Ctrl-C is a key, as on a raw terminal", {key('C', 0x03, CTRL)}, {0x03}},
      {"Enter", {key(VK_RETURN, L'\r')}, {'\r'}},
      {"a Latin-1 character", {key(0xDE, 0x00E4)}, {0xE4}},
      {"AltGr gives the layout's character, no Alt", {key('Q', L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED)},
       {'@'}},
      {"a character above 0xFF", {key(0, 0x20AC)}, {OTHER}},
      {"a character beyond the BMP is one key", {key(0, 0xD83D), key(0, 0xDE00)}, {OTHER}},
      {"Alt with another letter", {key('X', L'x', ALT)}, {OTHER}},
      {"an arrow", {key(VK_UP, 0)}, {OTHER}},
      {"F1", {key(VK_F1, 0)}, {OTHER}},
      {"Alt-F1", {key(VK_F1, 0, ALT)}, {OTHER}},
      {"Delete", {key(VK_DELETE, 0)}, {OTHER}},
      {"key releases and modifiers alone send nothing",
       {key(VK_MENU, 0, ALT), key('R', L'r', ALT, false), key(VK_SHIFT, 0, SHIFT), key(VK_CAPITAL, 0)},
       {}},
      {"a key without a character or sequence sends nothing", {key(VK_APPS, 0)}, {}},
      {"Alt-R then Alt-F10 then Alt-Esc in one read",
       {key('R', L'r', ALT), key(VK_F10, 0, ALT), key(VK_ESCAPE, 0x1B, ALT)},
       {base::KEYV_ALT_R, base::KEYV_ALT_F10, base::KEYV_ALT_ESC}},
  };
  for (const KeyCase& c : cases) {
    // Comparing whole vectors also catches surplus, missing or reordered keys.
    EXPECT_EQ(keys_of(c.events), c.keys) << c.name;
  }
}

TEST(ConsoleKeyEvents, SpellFunctionKeysAsAnXterm) {
  struct Case {
    KEY_EVENT_RECORD event;
    const char* bytes;
  };
  // The modifier parameter is 1 plus Shift 1, Alt 2, Ctrl 4, so Alt-F10 carries 3 and Ctrl-F5
  // carries 5. An unmodified key has no parameter, and F1 then changes form from "[1;2P" to "OP".
  const Case cases[] = {
      {key(VK_F10, 0), "\x1b[21~"},        {key(VK_F10, 0, ALT), "\x1b[21;3~"},
      {key(VK_F1, 0), "\x1bOP"},           {key(VK_F1, 0, SHIFT), "\x1b[1;2P"},
      {key(VK_F5, 0, CTRL), "\x1b[15;5~"}, {key(VK_LEFT, 0), "\x1b[D"},
      {key(VK_HOME, 0, ALT), "\x1b[1;3H"}, {key(VK_NEXT, 0), "\x1b[6~"},
      {key(0xDE, 0x00E4, ALT), "\x1b\xc3\xa4"},
  };
  for (const Case& c : cases) {
    std::string bytes;
    // The + 1 skips the leading ESC, so a failure message prints "[21~" as text and the terminal
    // does not act on it.
    EXPECT_EQ(spell_key_event(c.event, bytes), KEY_SPELLING_APPENDED) << c.bytes + 1;
    EXPECT_EQ(bytes, c.bytes);
  }
}

}  // namespace
}  // namespace velmorad::console
