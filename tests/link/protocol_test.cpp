/*
 * Checks the limits of two functions with tables of inputs: splitting a line into quoted fields,
 * and masking an account number into a slot of a given size. Both tests prefill the target with a
 * visible filler, so stale rows or a write past the slot show up as a mismatch. Rows are compared
 * only when the parser accepts the line.
 */
#include "link/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velmorad::link {
namespace {

struct ParseCase {
  const char* name;
  std::string line;
  int result;
  std::vector<std::string> rows;  // the rows expected from row 0 on; the rest are empty
};

TEST(LinkProtocol, ParserBounds) {
  // The longest field accepted is 29 characters; at 30 the whole line is refused, whether or not
  // the quote is closed.
  const std::string f29(29, 'a');
  const std::string f30(30, 'b');
  auto fields = [](int count, const std::string& tail) {
    std::string line;
    for (int i = 0; i < count; ++i) line += "\"F" + std::to_string(i) + "\",";
    return line + tail;
  };
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("F" + std::to_string(i));
  // 13 closed fields are refused, but 12 closed ones and an open 13th are accepted and fill 13
  // rows.
  std::vector<std::string> twelve_and_open = twelve;
  twelve_and_open.push_back("OPEN");
  const ParseCase cases[] = {
      {"29 characters", "\"" + f29 + "\"", 1, {f29}},
      {"30 characters", "\"" + f30 + "\"", 0, {}},
      {"30 unclosed", "\"" + f30, 0, {}},
      {"12 fields", fields(12, ""), 1, twelve},
      {"13 fields", fields(13, ""), 0, {}},
      {"12 and an unclosed 13th", fields(12, "\"OPEN"), 1, twelve_and_open},
      {"comma inside quotes", "\"A,B\"", 1, {"A,B"}},
      {"empty line", "", 1, {}},
      {"no quotes", "RDY, plain text", 1, {}},
      {"junk between fields", "xx\"A\" ,; junk \"B\"\"C\"tail", 1, {"A", "B", "C"}},
      {"empty fields", "\"\",\"\",\"X\"", 1, {"", "", "X"}},
      {"unclosed final field", "\"A\",\"BC", 1, {"A", "BC"}},
      {"blanks kept inside", "\" A B \"", 1, {" A B "}},
  };
  FieldTable table;
  std::memset(&table, 'z', sizeof table);  // rows left from an earlier line must not show
  for (const ParseCase& c : cases) {
    int result = parse_quoted_fields(table, c.line.c_str());
    EXPECT_EQ(result, c.result) << c.name;
    if (result == 0) continue;
    for (std::size_t r = 0; r < FIELD_ROWS; ++r) {
      std::string expected = r < c.rows.size() ? c.rows[r] : "";
      // strnlen stops at the row width, so a row with no terminator is compared without reading
      // into the next one.
      EXPECT_EQ(std::string(table.rows[r], strnlen(table.rows[r], FIELD_WIDTH)), expected)
          << c.name << " row " << r;
    }
  }
}

TEST(LinkProtocol, MasksTheAccountNumber) {
  // out_size counts the terminator: 29 digits into 25 give 20 stars and the last four, 24
  // characters. Four characters or fewer are masked completely.
  struct Case {
    const char* account;
    std::size_t out_size;
    const char* shown;
  };
  const Case cases[] = {
      {"4111111111111111", 25, "************1111"},
      {"12345", 25, "*2345"},
      {"1234", 25, "****"},
      {"12", 25, "**"},
      {"", 25, ""},
      {"4111 1111 1111 1111", 25, "***************1111"},
      {"12345678901234567890123456789", 25, "********************6789"},
      {"4111111111111111", 8, "***1111"},
  };
  for (const Case& c : cases) {
    char out[32];
    std::memset(out, '#', sizeof out);
    mask_account_number(c.account, out, c.out_size);
    EXPECT_STREQ(out, c.shown) << c.account;
    EXPECT_EQ(out[c.out_size], '#') << "wrote past the slot for " << c.account;
  }
}

}  // namespace
}  // namespace velmorad::link
