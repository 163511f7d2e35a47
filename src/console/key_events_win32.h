// A Windows console's key events spelled as the bytes an xterm sends for the same
// keys, so that one decoder (base/keys.h) turns both platforms' keystrokes into
// the bridge's key values: Alt-Esc as ESC ESC, Alt-R as ESC r, Alt-F10 as
// CSI 21;3~, characters as UTF-8.
#pragma once

#include <windows.h>

#include <string>

namespace velmorad::console {

// The spellings of F10 and Alt-F10, the terminal's kf10 and kf58.
constexpr const char* CONSOLE_F10 = "\x1b[21~";
constexpr const char* CONSOLE_ALT_F10 = "\x1b[21;3~";

enum KeySpelling {
  KEY_SPELLING_NONE,      // nothing to send: a key released, a modifier alone
  KEY_SPELLING_APPENDED,  // the key's bytes were appended
  // A plain Esc was appended, and the bytes of one read are to end with it: the
  // decoder takes ESC ESC in one read for the Alt-Esc chord, and Esc pressed twice
  // must stay two keystrokes.
  KEY_SPELLING_ENDS_READ,
};

// Appends the bytes for `event` (its repeats included) to `bytes`.
KeySpelling spell_key_event(const KEY_EVENT_RECORD& event, std::string& bytes);

}  // namespace velmorad::console
