#include "common/request_fields.h"

namespace velmorad::tools {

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

}  // namespace velmorad::tools
