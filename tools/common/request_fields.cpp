/*
 * Splits a request line at its double quotes and hides card numbers in it. quoted_field_spans()
 * gives positions rather than text, which lets with_card_masked() overwrite the card field in
 * place. A second pass over the whole line then catches long digit runs elsewhere.
 */
#include "common/request_fields.h"

namespace velmorad::tools {

namespace {
constexpr std::size_t CARD_DIGITS_SHOWN = 4;
constexpr std::size_t CARD_DIGITS_MIN = 12;  // the shortest card numbers
}

// For the line "a","bc" with its quotes, the spans are 1 to 2 and 5 to 7: `begin` is the first
// byte inside, `end` the closing quote.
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

// Works from the right, doubling every second digit: 59 gives 9, then 5 doubled to 10 and cut to
// 1, a sum of 10, so it passes.
bool luhn_valid(const std::string& number) {
  if (number.size() < 2) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = number.rbegin(); it != number.rend(); ++it) {
    if (*it < '0' || *it > '9') return false;
    int digit = *it - '0';
    if (twice) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
    twice = !twice;
  }
  return sum % 10 == 0;
}

std::string masked_card_number(const std::string& number) {
  std::size_t shown = number.size() > CARD_DIGITS_SHOWN ? CARD_DIGITS_SHOWN : 0;
  std::string masked(number.size() - shown, '*');
  masked += number.substr(number.size() - shown);
  return masked;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Masks, all but its last four digits, every run of CARD_DIGITS_MIN or more digits
// that a single blank or dash may join ("4111 1111 1111 1111"): a card number a
// clerk typed into another field, or a request whose fields are out of place.
void mask_digit_runs(std::string& line) {
  std::size_t at = 0;
  while (at < line.size()) {
    if (!is_digit(line[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    std::size_t digits = 0;
    while (end < line.size()) {
      if (is_digit(line[end])) {
        ++digits;
        // A separator joins only when a digit follows it directly, so two blanks end the run and a
        // trailing dash stays outside it.
        ++end;
      } else if ((line[end] == ' ' || line[end] == '-') && end + 1 < line.size() &&
                 is_digit(line[end + 1])) {
        ++end;
      } else {
        break;
      }
    }
    if (digits >= CARD_DIGITS_MIN) {
      // Cannot wrap below zero, as the run has at least 12 digits. With 16 digits, 12 become stars
      // and the separators stay: "**** **** **** 1111".
      std::size_t left = digits - CARD_DIGITS_SHOWN;
      for (std::size_t i = at; i < end && left > 0; ++i) {
        if (!is_digit(line[i])) continue;
        line[i] = '*';
        --left;
      }
    }
    // The run held at least one digit, so `end` is past `at` and the scan moves on.
    at = end;
  }
}

}  // namespace

std::string with_card_masked(const std::string& line) {
  std::vector<FieldSpan> spans = quoted_field_spans(line);
  std::string masked = line;
  if (spans.size() > CARD_FIELD) {
    const FieldSpan& card = spans[CARD_FIELD];
    // The mask is as long as the field, so every other byte keeps its position.
    masked.replace(card.begin, card.end - card.begin,
                   masked_card_number(line.substr(card.begin, card.end - card.begin)));
  }
  mask_digit_runs(masked);
  return masked;
}

}  // namespace velmorad::tools
