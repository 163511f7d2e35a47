#include "console/console_cells_win32.h"

#include "console/cp437.h"

namespace velmorad::console {

WORD console_attribute(Palette palette, uint8_t role) {
  // Bit 7 is blink on the PC and BACKGROUND_INTENSITY on the console: no palette
  // entry sets it, and none is to turn into a bright background.
  return static_cast<WORD>(role_attribute(palette, role) & 0x7F);
}

CHAR_INFO console_cell(Palette palette, const Cell& cell) {
  CHAR_INFO info {};
  // Every glyph of code page 437 lies in the Basic Multilingual Plane: one UTF-16
  // unit. Code 0 is a blank there already.
  info.Char.UnicodeChar = static_cast<WCHAR>(cp437_to_unicode(cell.code));
  info.Attributes = console_attribute(palette, cell.role);
  return info;
}

}  // namespace velmorad::console
