// The request line from the POS: its quoted-field parser and the masking of the
// card number. Pure: no port, no files, no screen.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorad::link {

constexpr std::size_t FIELD_ROWS = 13;
constexpr std::size_t FIELD_WIDTH = 30;  // 29 characters and a NUL

struct FieldTable {
  char rows[FIELD_ROWS][FIELD_WIDTH];
};

// Fills `table` with the double-quoted fields of `line`; 1 for a valid request
// line, 0 when a field is longer than 29 characters or a 13th field closes.
int parse_quoted_fields(FieldTable& table, const char* line);

// The Account # as the operator may see it: every character but the last four as '*'.
void mask_account_number(const char* account, char* out, std::size_t out_size);

}  // namespace velmorad::link
