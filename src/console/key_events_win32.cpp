#include "console/key_events_win32.h"

#include <cstdint>

namespace velmorad::console {

namespace {

constexpr char ESC = '\x1b';

// xterm's modifier parameter: 1 plus Shift 1, Alt 2, Ctrl 4.
int modifier_parameter(DWORD state) {
  int parameter = 1;
  if (state & SHIFT_PRESSED) parameter += 1;
  if (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) parameter += 2;
  if (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) parameter += 4;
  return parameter;
}

// A key that sends a control sequence: CSI number ~ (F5-F12, the editing keys),
// CSI letter (the arrows, Home, End) or SS3 letter (F1-F4).
struct SequenceKey {
  WORD virtual_key;
  int number;   // 0: a letter key
  char final;   // the letter, or '~'
  bool ss3;     // unmodified it is SS3 letter (F1-F4)
};

constexpr SequenceKey SEQUENCE_KEYS[] = {
    {VK_F1, 0, 'P', true},   {VK_F2, 0, 'Q', true},   {VK_F3, 0, 'R', true},
    {VK_F4, 0, 'S', true},   {VK_F5, 15, '~', false}, {VK_F6, 17, '~', false},
    {VK_F7, 18, '~', false}, {VK_F8, 19, '~', false}, {VK_F9, 20, '~', false},
    {VK_F10, 21, '~', false}, {VK_F11, 23, '~', false}, {VK_F12, 24, '~', false},
    {VK_UP, 0, 'A', false},  {VK_DOWN, 0, 'B', false}, {VK_RIGHT, 0, 'C', false},
    {VK_LEFT, 0, 'D', false}, {VK_HOME, 0, 'H', false}, {VK_END, 0, 'F', false},
    {VK_INSERT, 2, '~', false}, {VK_DELETE, 3, '~', false},
    {VK_PRIOR, 5, '~', false}, {VK_NEXT, 6, '~', false},
};

const SequenceKey* sequence_key(WORD virtual_key) {
  for (const SequenceKey& key : SEQUENCE_KEYS) {
    if (key.virtual_key == virtual_key) return &key;
  }
  return nullptr;
}

// As xterm spells it: unmodified CSI n ~ / CSI X / SS3 X; with modifiers
// CSI n ; m ~ or CSI 1 ; m X.
std::string sequence_text(const SequenceKey& key, int modifiers) {
  std::string text(1, ESC);
  if (modifiers == 1) {
    text += key.ss3 ? 'O' : '[';
    if (key.number != 0) text += std::to_string(key.number);
  } else {
    text += '[';
    text += std::to_string(key.number != 0 ? key.number : 1);
    text += ';';
    text += std::to_string(modifiers);
  }
  text += key.final;
  return text;
}

bool is_modifier_alone(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LSHIFT: case VK_RSHIFT:
    case VK_LCONTROL: case VK_RCONTROL: case VK_LMENU: case VK_RMENU: case VK_LWIN:
    case VK_RWIN: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& bytes, uint32_t code) {
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

KeySpelling spell_key_event(const KEY_EVENT_RECORD& event, std::string& bytes) {
  if (!event.bKeyDown || is_modifier_alone(event.wVirtualKeyCode)) return KEY_SPELLING_NONE;
  const DWORD state = event.dwControlKeyState;
  const bool ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  // AltGr comes as right Alt with left Ctrl and gives the layout's character: no Alt.
  const bool alt_gr = (state & RIGHT_ALT_PRESSED) && (state & LEFT_CTRL_PRESSED);
  const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0 && !alt_gr;
  const WORD repeats = event.wRepeatCount == 0 ? 1 : event.wRepeatCount;

  if (event.wVirtualKeyCode == VK_ESCAPE) {
    if (alt) {
      for (WORD i = 0; i < repeats; ++i) bytes += "\x1b\x1b";
      return KEY_SPELLING_APPENDED;
    }
    // One Esc however many repeats the event counts: their ESC bytes together
    // would read as Alt-Esc. A held Esc beeps less often; it never quits.
    bytes += ESC;
    return KEY_SPELLING_ENDS_READ;
  }

  std::string one;
  if (const SequenceKey* key = sequence_key(event.wVirtualKeyCode)) {
    one = sequence_text(*key, modifier_parameter(state));
  } else {
    uint32_t code = event.uChar.UnicodeChar;
    // A character beyond the Basic Multilingual Plane comes as two events, one per
    // half: the first sends nothing, the second stands for the whole, which the
    // decoder takes as a key with no command (as it takes any character above 0xFF).
    if (code >= 0xD800 && code <= 0xDBFF) return KEY_SPELLING_NONE;
    if (code >= 0xDC00 && code <= 0xDFFF) code = 0xFFFD;
    // Alt with a letter may come without its character (some layouts give none
    // while Alt is held): the letter from the key itself.
    if (code == 0 && alt && !ctrl && event.wVirtualKeyCode >= 'A' && event.wVirtualKeyCode <= 'Z') {
      code = (state & SHIFT_PRESSED) ? event.wVirtualKeyCode : event.wVirtualKeyCode - 'A' + 'a';
    }
    // Any other key without a character sends nothing, as on a terminal.
    if (code == 0) return KEY_SPELLING_NONE;
    if (alt) one += ESC;
    append_utf8(one, code);
  }
  for (WORD i = 0; i < repeats; ++i) bytes += one;
  return KEY_SPELLING_APPENDED;
}

}  // namespace velmorad::console
