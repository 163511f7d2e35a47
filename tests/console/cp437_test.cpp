#include <gtest/gtest.h>

#include <set>

#include "console/cp437.h"

namespace velmorad::console {
namespace {

TEST(Cp437, KnownGlyphs) {
  struct Case {
    uint8_t byte;
    char32_t glyph;
  };
  const Case cases[] = {
      {0x00, U' '},      {0x01, U'\u263A'}, {0x02, U'\u263B'}, {0x07, U'\u2022'},
      {0x0A, U'\u25D9'}, {0x0D, U'\u266A'}, {0x1B, U'\u2190'}, {0x20, U' '},
      {0x41, U'A'},      {0x7E, U'~'},      {0x7F, U'\u2302'}, {0x80, U'\u00C7'},
      {0x9B, U'\u00A2'}, {0xAE, U'\u00AB'}, {0xAF, U'\u00BB'}, {0xB0, U'\u2591'},
      {0xBA, U'\u2551'}, {0xBB, U'\u2557'}, {0xBC, U'\u255D'}, {0xC8, U'\u255A'},
      {0xC9, U'\u2554'}, {0xCD, U'\u2550'}, {0xE1, U'\u00DF'}, {0xFE, U'\u25A0'},
      {0xFF, U'\u00A0'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(cp437_to_unicode(c.byte)), static_cast<uint32_t>(c.glyph))
        << std::hex << static_cast<int>(c.byte);
  }
}

// No byte may reach the terminal as a control character, and apart from code 0
// (shown blank like the space) every byte has a glyph of its own.
TEST(Cp437, EveryByteIsAPrintableGlyph) {
  std::set<char32_t> seen;
  for (int byte = 1; byte < 256; ++byte) {
    const char32_t glyph = cp437_to_unicode(static_cast<uint8_t>(byte));
    EXPECT_GE(glyph, U' ') << byte;
    EXPECT_FALSE(glyph >= 0x7F && glyph < 0xA0) << byte;
    EXPECT_TRUE(seen.insert(glyph).second) << byte;
  }
}

}  // namespace
}  // namespace velmorad::console
