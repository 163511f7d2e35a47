#include "link/protocol.h"

#include <cstring>

#include "console/cells.h"
#include "console/status_screen.h"
#include "bridge/bridge.h"
#include "base/records.h"
#include "exchange/request.h"
#include "link/port.h"

namespace velmorad::link {

namespace {

constexpr char QUOTE = '"';
constexpr std::size_t FIELD_MAX = FIELD_WIDTH - 1;      // 29 characters in a field
constexpr std::size_t ACCOUNT_SHOWN = 4;                 // trailing characters left readable
constexpr std::size_t FIELD_ROW_ACCOUNT = base::SLOT_ACCOUNT;

void reply(bridge::Bridge& bridge, const char* message, const char* text, LinkState next) {
  console::show_status(bridge.screen, message, console::ROLE_STATUS);
  port_write_line(bridge.port, text, LINE_TERMINATOR_CRLF);
  bridge.link_state = next;
}

// A row holds at most 29 characters; a rejected line may leave one without its NUL.
std::size_t row_length(const char* row) { return strnlen(row, FIELD_MAX); }

void copy_row_to_slot(const char* row, char* slot) {
  std::size_t length = row_length(row);
  if (length > base::RECORD_SLOT_SIZE - 1) length = base::RECORD_SLOT_SIZE - 1;
  std::memset(slot, 0, base::RECORD_SLOT_SIZE);
  std::memcpy(slot, row, length);
}

// The card number lives only in the request file: once shown masked, its row goes.
void wipe_account_row(FieldTable& table) {
  std::memset(table.rows[FIELD_ROW_ACCOUNT], 0, FIELD_WIDTH);
}

void accept_request(bridge::Bridge& bridge) {
  bridge.last_record = bridge.current_record;
  for (std::size_t k = 0; k < base::RECORD_SLOT_COUNT; ++k) {
    if (k == FIELD_ROW_ACCOUNT) {
      char account[FIELD_WIDTH] = {};
      std::memcpy(account, bridge.fields.rows[k], row_length(bridge.fields.rows[k]));
      mask_account_number(account, bridge.current_record.slots[k], base::RECORD_SLOT_SIZE);
    } else {
      copy_row_to_slot(bridge.fields.rows[k], bridge.current_record.slots[k]);
    }
  }
  console::draw_record(bridge.screen, bridge.current_record, 1, console::ROLE_TEXT);
  reply(bridge, "Received transaction request", "ICPROCESS", LINK_PENDING);
  exchange::arm_request_deadline(bridge);
}

void handle_request_line(bridge::Bridge& bridge, const char* line) {
  if (!parse_quoted_fields(bridge.fields, line)) {
    reply(bridge, "Received error", "ERR", LINK_IDLE);
  } else if (!exchange::write_request_file(bridge, line)) {
    reply(bridge, "Error in file create", "ERR", LINK_IDLE);
  } else {
    accept_request(bridge);
  }
  wipe_account_row(bridge.fields);
}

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

void handle_pos_line(bridge::Bridge& bridge, const char* line) {
  switch (bridge.link_state) {
    case LINK_IDLE:
      if (std::strcmp(line, "RDY") == 0) {
        if (exchange::exchange_files_present(bridge)) {
          reply(bridge, "Received ready request - BUSY", "BUSY", LINK_IDLE);
        } else {
          reply(bridge, "Received ready request", "ICOK", LINK_READY);
        }
      } else if (std::strlen(line) >= 3) {
        reply(bridge, "Received error", "ERR", LINK_IDLE);
      }
      break;
    case LINK_READY:
      handle_request_line(bridge, line);
      break;
    case LINK_PENDING:
    default:
      // The pending request stays: its answer or time-out still reaches the POS.
      reply(bridge, "Received error", "ERR", LINK_IDLE);
      break;
  }
}

}  // namespace velmorad::link
