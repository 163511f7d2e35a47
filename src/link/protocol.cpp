#include "link/protocol.h"

#include <cstring>


namespace velmorad::link {

namespace {

constexpr char QUOTE = '"';
constexpr std::size_t ACCOUNT_SHOWN = 4;  // trailing characters left readable

}  // namespace

int parse_quoted_fields(FieldTable& table, const char* line) {
  // A cleared table means no row ever shows text of an earlier line, and an
  // unclosed last field ends where the line ends.
  std::memset(&table, 0, sizeof table);
  std::size_t row = 0;
  std::size_t column = 0;
  bool inside = false;
  for (const char* p = line; *p; ++p) {
    if (*p == QUOTE) {
      if (!inside) {
        inside = true;
        continue;
      }
      table.rows[row][column] = '\0';
      ++row;
      if (row > FIELD_ROWS - 1) return 0;  // a thirteenth field was closed
      column = 0;
      inside = false;
    } else if (inside) {
      // A thirtieth character in one field rejects the line before it is stored,
      // so every row keeps a NUL within its 30 bytes.
      if (column >= FIELD_WIDTH - 1) return 0;
      table.rows[row][column] = *p;
      ++column;
    }
  }
  return 1;
}

void mask_account_number(const char* account, char* out, std::size_t out_size) {
  if (out_size == 0) return;
  std::size_t length = std::strlen(account);
  std::size_t room = out_size - 1;
  // A value of four characters or fewer is masked whole: showing "the last four"
  // of it would show all of it.
  std::size_t shown = length > ACCOUNT_SHOWN ? ACCOUNT_SHOWN : 0;
  // When the slot is too narrow, leading stars go first so the last four stay.
  std::size_t width = length < room ? length : room;
  std::size_t stars = width - (shown < width ? shown : width);
  std::memset(out, '*', stars);
  std::memcpy(out + stars, account + length - (width - stars), width - stars);
  out[width] = '\0';
}

}  // namespace velmorad::link
