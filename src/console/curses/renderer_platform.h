// What the curses renderer keeps of the terminal it has taken over. The build puts
// this folder on the include path of the Linux build only.
#pragma once

#include <string>

#include "console/cells.h"
#include "console/padding.h"
#include "console/palette.h"

namespace velmorad::console {

struct RendererPlatform {
  bool colour = false;    // the terminal has colours: colour palette, else monochrome
  bool utf8 = false;      // the locale is UTF-8: glyphs through Unicode, else line drawing
  int colours = 0;        // number of terminal colours
  // Worked out once when the terminal is taken over, so that sending a cell is a
  // table look-up: the glyph of every code (Unicode, or the curses character
  // without UTF-8) and the curses attributes and colour pair of every palette entry.
  wchar_t glyphs[256] = {};
  unsigned long narrow_glyphs[256] = {};
  unsigned long entry_attributes[PALETTE_ENTRIES] = {};
  short entry_pairs[PALETTE_ENTRIES] = {};
  // Where the terminal takes UTF-8 and no last cell written scrolls it, an update
  // is composed here rather than by curses: the cursor moves and the looks of the
  // entries come from the terminal's description once, and each update is those
  // strings and the glyphs' bytes put together and written at once.
  bool composed = false;
  std::string entry_looks[PALETTE_ENTRIES];  // the whole look of an entry, from normal
  std::string glyph_bytes[256];              // each code's glyph as the locale encodes it
  std::string update;                        // the update being composed
  std::string bell;                          // what rings the terminal's bell
  const char* cursor_address = nullptr;      // the terminal's cursor addressing
  // How the delays in the terminal's strings go out in a composed update.
  PaddingRule padding;
  // The cursor moves to each cell, spelled out when the terminal is taken over.
  std::string cursor_moves[SCREEN_ROWS][SCREEN_COLUMNS];
  // What the terminal was last sent in each cell of the screen, once `shown_known`:
  // a cell that changed and changed back since then is not sent again. Not known
  // after the terminal was taken over or is to be repainted.
  Cell shown[SCREEN_ROWS][SCREEN_COLUMNS];
  bool shown_known = false;
};

}  // namespace velmorad::console
