// The authorizer stand-in's decision rule: what a request is answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmorad::authorizer {

// Makes authorization codes that look like codes; nothing depends on them.
struct CodeGenerator {
  uint64_t state = 1;
};

// Seeded from the time and the process, so that two runs give other codes.
CodeGenerator seeded_code_generator();

// The answer's text between its quotes, from the request's fields:
// "NDECLINED LUHN" for a card number that fails the Luhn check,
// "NDECLINED AMOUNT" for an amount ending in ".01", else "Y" and six digits.
std::string decide(CodeGenerator& codes, const std::vector<std::string>& fields);

}  // namespace velmorad::authorizer
