// The authorizer stand-in's decision rule and the answer and hold files.
#pragma once

#include <cstdint>
#include <cstdio>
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

// Writes `"text"` and a line end as the answer file: under a hidden temporary
// name first and renamed into place, so that the bridge never sees half of it.
// False, after a line in `log`, when that fails.
bool write_answer(const std::string& dir, const std::string& text, FILE* log);

// The hold file tells the bridge that a request is being worked on.
void create_hold(const std::string& dir, FILE* log);
void remove_hold(const std::string& dir);

}  // namespace velmorad::authorizer
