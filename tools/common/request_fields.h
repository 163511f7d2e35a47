// The request line as both stand-ins read it: double-quoted fields, the card
// number in the fourth, checked with the Luhn rule and never shown in the clear.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmorad::tools {

constexpr std::size_t CARD_FIELD = 3;    // 0-based: the fourth quoted field
constexpr std::size_t AMOUNT_FIELD = 5;  // the sixth

// Where one field's bytes lie in the line, between its quotes.
struct FieldSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Only the double quote delimits, bytes outside quotes are skipped, and an
// unclosed last field ends with the line.
std::vector<FieldSpan> quoted_field_spans(const std::string& line);
std::vector<std::string> quoted_fields(const std::string& line);

// True for two or more digits whose Luhn sum is a multiple of ten.
bool luhn_valid(const std::string& number);

// Every character but the last four as '*', as the bridge's screen shows a card
// number; four characters or fewer are masked whole, as their "last four"
// would be all of them.
std::string masked_card_number(const std::string& number);

// The line with its card field masked, and any other run of 12 or more digits
// (a single blank or dash may join them) masked the same way; every other byte
// as it was.
std::string with_card_masked(const std::string& line);

}  // namespace velmorad::tools
