// Delay markers in a terminal's strings, resolved as curses's output routine would.
#include <gtest/gtest.h>

#include <string>

#include "console/padding.h"

namespace velmorad::console {
namespace {

TEST(Padding, MarkersAreResolvedByTheTerminalsFlowControlAndSpeed) {
  // A VT100 at 38400 baud: XON/XOFF, no padding baud rate.
  const PaddingRule vt100 = padding_rule(true, 0, false, '\0', 38400);
  // A terminal without flow control that wants padding from 9600 baud up, on a
  // line of 9600 (a delay of 10 ms is 10 characters of 9 bits).
  const PaddingRule slow = padding_rule(false, 9600, false, '\0', 9600);
  // The same without a pad character.
  const PaddingRule no_pad = padding_rule(false, 9600, true, '\0', 9600);
  // The same below its padding baud rate.
  const PaddingRule below = padding_rule(false, 19200, false, '\0', 9600);
  struct Case {
    const char* name;
    const char* capability;
    PaddingRule rule;
    std::string expected;
  };
  const Case cases[] = {
      {"cursor move", "\x1b[1;1H$<5>", vt100, "\x1b[1;1H"},
      {"marker mid-string", "\x1b[m\x0f$<2>\x1b[1m", vt100, "\x1b[m\x0f\x1b[1m"},
      {"decimal and per line", "\x1b[J$<1.5*>", vt100, "\x1b[J"},
      {"mandatory kept", "\x1b[?5h$<10/>\x1b[?5l", vt100, "\x1b[?5h" + std::string(42, '\0') + "\x1b[?5l"},
      {"mandatory without a pad character", "a$<10/>b", no_pad, "ab"},
      {"normal kept without flow control", "a$<10>b", slow, "a" + std::string(10, '\0') + "b"},
      {"normal dropped below the padding rate", "a$<10>b", below, "ab"},
      {"own pad character", "a$<10>b", padding_rule(false, 9600, false, '*', 9600), "a**********b"},
      {"no digits: text", "$<>x", vt100, "$<>x"},
      {"not closed: text", "cost $<5 x", vt100, "cost $<5 x"},
      {"a dollar alone", "$5<", vt100, "$5<"},
      {"two markers", "$<2>a$<3>", vt100, "a"},
      {"nothing to resolve", "\x1b[H\x1b[2J", slow, "\x1b[H\x1b[2J"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_padding(c.capability, c.rule), c.expected) << c.name;
  }
  EXPECT_EQ(resolve_padding(nullptr, vt100), "");
}

}  // namespace
}  // namespace velmorad::console
