/*
 * Cuts a request line into its double-quoted fields, checks card numbers and masks them. Both
 * quoted_fields() and with_card_masked() build on quoted_field_spans(), so the field that is
 * masked is the same one a caller reads at CARD_FIELD.
 */
#include "common/request_fields.h"

namespace velmorad::tools {

namespace {
constexpr std::size_t CARD_DIGITS_SHOWN = 4;
}

// Spans are half-open offsets without the quotes, and text between fields is ignored: "a","b"
// gives 1 to 2 and 5 to 6.
std::vector<FieldSpan> quoted_field_spans(const std::string& line) {
  std::vector<FieldSpan> spans;
  bool inside = false;
  FieldSpan span;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] != '"') continue;
    if (inside) {
      span.end = at;
      spans.push_back(span);
    } else {
      span.begin = at + 1;
    }
    inside = !inside;
  }
  // A field whose closing quote is missing runs to the end of the line.
  if (inside) {
    span.end = line.size();
    spans.push_back(span);
  }
  return spans;
}

std::vector<std::string> quoted_fields(const std::string& line) {
  std::vector<std::string> fields;
  for (const FieldSpan& span : quoted_field_spans(line)) fields.push_back(line.substr(span.begin, span.end - span.begin));
  return fields;
}

bool luhn_valid(const std::string& number) {
  if (number.size() < 2) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = number.rbegin(); it != number.rend(); ++it) {
    if (*it < '0' || *it > '9') return false;
    int digit = *it - '0';
    if (twice) {
      digit *= 2;
      // Taking 9 off equals adding the two digits: 7 doubled is 14, which counts as 5.
      if (digit > 9) digit -= 9;
    }
    sum += digit;
    twice = !twice;
  }
  return sum % 10 == 0;
}

std::string masked_card_number(const std::string& number) {
  // A number of four digits or fewer is masked whole: "1234" becomes "****", "123456" becomes
  // "**3456".
  std::size_t shown = number.size() > CARD_DIGITS_SHOWN ? CARD_DIGITS_SHOWN : 0;
  std::string masked(number.size() - shown, '*');
  masked += number.substr(number.size() - shown);
  return masked;
}

std::string with_card_masked(const std::string& line) {
  std::vector<FieldSpan> spans = quoted_field_spans(line);
  if (spans.size() <= CARD_FIELD) return line;
  const FieldSpan& card = spans[CARD_FIELD];
  std::string masked = line;
  masked.replace(card.begin, card.end - card.begin, masked_card_number(line.substr(card.begin, card.end - card.begin)));
  return masked;
}

}  // namespace velmorad::tools
