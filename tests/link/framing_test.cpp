/*
 * Feeds scripted bursts of bytes to the line framer and compares the outcomes, in order, with a
 * table. The runner puts the buffer between two guard zones, starts the framer afresh after each
 * line, overflow or time-out, and treats the end of a burst as silence. Each table row runs as a
 * test of its own, and a separate test covers a buffer without room even for the NUL.
 */
#include "link/framing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace velmorad::link {
namespace {

// One outcome of the framer: how the text ended and the bytes it stored.
struct Outcome {
  std::string end;  // "line", "overflow" or "time-out"
  std::string text;
  bool operator==(const Outcome& other) const { return end == other.end && text == other.text; }
};

// Bytes outside printable ASCII come out as hex, so a CR shows as \x0D in a failure message.
// Reading them as unsigned char keeps 0xB3 from widening to a negative int, which would print as
// FFFFFFB3.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << outcome.end << " \"";
  for (unsigned char c : outcome.text) {
    if (c >= 0x20 && c < 0x7F) {
      out << c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out << hex;
    }
  }
  return out << "\"";
}

struct FramingCase {
  const char* name;
  // Counts the NUL too: 254 leaves room for 253 bytes of text.
  uint16_t size;
  // Bursts of bytes with silence between them and after the last: each silence
  // times out a text that has taken at least one byte.
  std::vector<std::string> bursts;
  std::vector<Outcome> expected;
};

constexpr std::size_t CANARY = 16;

std::vector<Outcome> run_framer(const FramingCase& c) {
  std::vector<Outcome> outcomes;
  // With size 4 this is 36 bytes: the buffer is bytes 16 to 19 and the rest must still be '#' at
  // the end.
  std::vector<char> memory(c.size + 2 * CANARY, '#');
  char* buffer = memory.data() + CANARY;
  LineFramer framer;
  bool taken = false;
  auto record = [&](const char* end) {
    // The length is passed because a text may hold a NUL: "A\0B" must be compared as three bytes,
    // not cut to one.
    outcomes.push_back({end, std::string(buffer, framer.length)});
    EXPECT_EQ(buffer[framer.length], '\0') << c.name << ": no NUL after the text";
    framer_begin(framer, buffer, c.size);
    taken = false;
  };
  framer_begin(framer, buffer, c.size);
  for (const std::string& burst : c.bursts) {
    for (unsigned char byte : burst) {
      // Set before the feed, because record() clears it when this byte ends a text.
      taken = true;
      FrameResult result = framer_feed(framer, byte);
      if (result == FRAME_LINE) record("line");
      if (result == FRAME_OVERFLOW) record("overflow");
    }
    // After "RDY\r\n" nothing has been taken since the last record, so silence gives no outcome;
    // after "RDY\r\nIC" it gives a time-out with "IC".
    if (taken) {
      framer_time_out(framer);
      record("time-out");
    }
  }
  for (std::size_t i = 0; i < CANARY; ++i) {
    EXPECT_EQ(memory[i], '#') << c.name << ": written before the buffer";
    EXPECT_EQ(memory[CANARY + c.size + i], '#') << c.name << ": written after the buffer";
  }
  return outcomes;
}

// Both strings must stand before kCases, whose rows use them: objects like these are initialised
// in the order they are defined within a file.
const std::string A253(253, 'a');
const std::string A252(252, 'a');

const FramingCase kCases[] = {
    {"line", 254, {"RDY\r\n"}, {{"line", "RDY"}}},
    {"bytes after the LF begin the next line", 254, {"RDY\r\nICOK\r\nIC"},
     {{"line", "RDY"}, {"line", "ICOK"}, {"time-out", "IC"}}},
    {"empty line", 254, {"\r\n"}, {{"line", ""}}},
    {"CR before other data is data", 254, {"A\rB\r\n"}, {{"line", "A\rB"}}},
    {"LF not after CR is data", 254, {"A\nB\r\n"}, {{"line", "A\nB"}}},
    {"CR CR LF keeps the first CR", 254, {"A\r\r\n"}, {{"line", "A\r"}}},
    {"lone LF is data", 254, {"\n"}, {{"time-out", "\n"}}},
    {"silence hands on the text so far", 254, {"RDY"}, {{"time-out", "RDY"}}},
    {"silence drops a held CR; a later LF is data", 254, {"RDY\r", "\nX\r\n"},
     {{"time-out", "RDY"}, {"line", "\nX"}}},
    {"lone CR then silence is an empty line", 254, {"\r"}, {{"time-out", ""}}},
    {"NUL is stored like any byte", 254, {std::string("A\0B\r\n", 5)},
     {{"line", std::string("A\0B", 3)}}},
    {"XON and XOFF are data", 254, {"\x11\x13\r\n"}, {{"line", "\x11\x13"}}},
    {"8-bit bytes are data", 254, {"\xB3\xFF\x80\r\n"}, {{"line", "\xB3\xFF\x80"}}},
    {"253 bytes and CR LF fill the buffer", 254, {A253 + "\r\n"}, {{"line", A253}}},
    {"the 254th byte overflows and is lost", 254, {A253 + "XYZ\r\n"},
     {{"overflow", A253}, {"line", "YZ"}}},
    {"CR LF right after the overflow is an empty line", 254, {A253 + "X\r\n"},
     {{"overflow", A253}, {"line", ""}}},
    {"a held CR that does not fit is lost with the next byte", 254, {A253 + "\rXY\r\n"},
     {{"overflow", A253}, {"line", "Y"}}},
    {"CR CR after 253 bytes overflows; the LF is data", 254, {A253 + "\r\r\n"},
     {{"overflow", A253}, {"time-out", "\n"}}},
    {"CR CR LF after 252 bytes keeps the CR as byte 253", 254, {A252 + "\r\r\n"},
     {{"line", A252 + "\r"}}},
    {"held CR after 253 bytes is dropped by silence", 254, {A253 + "\r"},
     {{"time-out", A253}}},
    {"small buffer", 4, {"ABC\r\nABCD"}, {{"line", "ABC"}, {"overflow", "ABC"}}},
    {"buffer of one byte holds only the NUL", 1, {"\r\nA"}, {{"line", ""}, {"overflow", ""}}},
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, GivesTheExpectedLines) {
  const FramingCase& c = GetParam();
  EXPECT_EQ(run_framer(c), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Framing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FramingCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // index is used and the second row is case1; the readable name goes
                           // into the failure messages.
                           return "case" + std::to_string(info.index);
                         });

// With size 0 not even the NUL may be stored, yet CR LF still completes an empty line because
// neither byte needs room. The marks must survive the overflow, the line and the time-out after
// it.
TEST(Framing, BufferOfSizeZeroIsNeverWritten) {
  char buffer[4] = {'#', '#', '#', '#'};
  LineFramer framer;
  framer_begin(framer, buffer, 0);
  EXPECT_EQ(framer_feed(framer, 'A'), FRAME_OVERFLOW);
  framer_begin(framer, buffer, 0);
  EXPECT_EQ(framer_feed(framer, '\r'), FRAME_MORE);
  EXPECT_EQ(framer_feed(framer, '\n'), FRAME_LINE);
  framer_time_out(framer);
  EXPECT_EQ(std::string(buffer, 4), "####");
}

}  // namespace
}  // namespace velmorad::link
