#include "authorizer/answer.h"

#include <ctime>

#include "authorizer/answer_files.h"
#include "base/clock.h"
#include "common/request_fields.h"

namespace velmorad::authorizer {

namespace {

// The state must not be zero on entry, since shifts and xors would keep it there. The remainder
// keeps the result between 0 and 999999.
uint32_t next_code(CodeGenerator& codes) {
  // xorshift64*: enough to make codes look like codes.
  codes.state ^= codes.state >> 12;
  codes.state ^= codes.state << 25;
  codes.state ^= codes.state >> 27;
  return static_cast<uint32_t>((codes.state * 2685821657736338717ULL) >> 32) % 1000000U;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

CodeGenerator seeded_code_generator() {
  CodeGenerator codes;
  codes.state = static_cast<uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15ULL ^
                static_cast<uint64_t>(process_number()) << 17 ^ static_cast<uint64_t>(base::ms_clock());
  if (codes.state == 0) codes.state = 1;  // xorshift stays at zero for ever
  return codes;
}

std::string decide(CodeGenerator& codes, const std::vector<std::string>& fields) {
  // A missing field becomes an empty string, which luhn_valid() refuses, so a request without a
  // card field is declined instead of being read past its end.
  std::string card = fields.size() > tools::CARD_FIELD ? fields[tools::CARD_FIELD] : std::string();
  std::string amount = fields.size() > tools::AMOUNT_FIELD ? fields[tools::AMOUNT_FIELD] : std::string();
  if (!tools::luhn_valid(card)) return "NDECLINED LUHN";
  // The test is on text, not on value: "5.01" is declined here while "5.010" is not.
  if (ends_with(amount, ".01")) return "NDECLINED AMOUNT";
  char code[16];
  // Zero padding keeps the length fixed: 42 gives "Y000042".
  std::snprintf(code, sizeof code, "Y%06u", next_code(codes));
  return code;
}

}  // namespace velmorad::authorizer
