// Code page 437 as Unicode: the glyph that a PC text screen shows for each byte.
#pragma once

#include <cstdint>

namespace velmorad::console {

// The glyph for every byte, control bytes included (0x01 shows as a smiling face,
// 0x7F as a house). Code 0 shows as a blank, 0xFF as a no-break space.
char32_t cp437_to_unicode(uint8_t byte);

}  // namespace velmorad::console
