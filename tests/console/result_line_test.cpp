/*
 * Feeds raw answers to format_result_line and compares the whole text left in the buffer, padding
 * included, so a changed column width fails here too.
 */
#include "console/status_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorad::console {
namespace {

std::string padded(const std::string& text, std::size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

TEST(ResultLine, FormsByStatusLetter) {
  struct Case {
    std::string answer;
    std::string result;
  };
  // Only a capital N as the second character drops the APPROVED word; n, Y and a missing letter
  // keep it. The text runs from the third character to two before the end, so "NABC" without its
  // newline gives AB.
  const Case cases[] = {
      {"\"NABC\"\n", "    Result: " + padded("ABC", 20)},
      {"\"YABC\"\n", "    Result: APPROVED " + padded("ABC", 15)},
      {"\"nABC\"\n", "    Result: APPROVED " + padded("ABC", 15)},
      {"\"NABCDEFGHIJKLMNOPQRSTUVWXYZ\"\n", "    Result: ABCDEFGHIJKLMNOPQRST"},
      {"\"YABCDEFGHIJKLMNOPQRSTUVWXYZ\"\n", "    Result: APPROVED ABCDEFGHIJKLMNO"},
      {"\"NABC\"", "    Result: " + padded("AB", 20)},
      {"\"Y\"\n", "    Result: APPROVED " + padded("", 15)},
      {"\"N\"", "    Result: " + padded("", 20)},
      {"\"N", "    Result: " + padded("", 20)},
      {"N", "    Result: APPROVED " + padded("", 15)},
      {"", "    Result: APPROVED " + padded("", 15)},
  };
  for (const Case& c : cases) {
    char out[64];
    format_result_line(c.answer.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), c.result) << c.answer;
  }
}

}  // namespace
}  // namespace velmorad::console
