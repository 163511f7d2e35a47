// The link protocol with the POS: states, the request-line parser and its field table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorad::bridge {
struct Bridge;
}

namespace velmorad::link {

enum LinkState : int16_t {
  LINK_IDLE = 0,     // waiting for "RDY"
  LINK_READY = 1,    // "ICOK" sent; the next line is the request line
  LINK_PENDING = 2,  // request written and "ICPROCESS" sent
};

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

// Acts on one line received from the POS: status message, reply, new state.
void handle_pos_line(bridge::Bridge& bridge, const char* line);

}  // namespace velmorad::link
