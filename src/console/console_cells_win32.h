// A cell of the store as a Windows console shows it: the code-page-437 glyph as
// Unicode and the palette entry as the console's attribute word.
#pragma once

#include <windows.h>

#include <cstdint>

#include "console/cells.h"
#include "console/palette.h"

namespace velmorad::console {

// The console attribute of colour role `role`. The console's foreground and
// background bits (FOREGROUND_BLUE 0x01 ... BACKGROUND_RED 0x40) are those of the
// PC text attribute, so both palettes carry over bit for bit; the monochrome
// palette's bytes show as a monochrome adapter's would (0x07 normal, 0x0F
// intensified, 0x70 reverse).
WORD console_attribute(Palette palette, uint8_t role);
// The console's cell for `cell`.
CHAR_INFO console_cell(Palette palette, const Cell& cell);

}  // namespace velmorad::console
