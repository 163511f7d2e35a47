// Records shared by the subsystems: one transaction as the operator sees it.
#pragma once

#include <cstddef>

namespace velmorad::base {

constexpr std::size_t RECORD_SLOT_COUNT = 6;
constexpr std::size_t RECORD_SLOT_SIZE = 25;  // 24 characters and a NUL

enum RecordSlot {
  SLOT_TYPE = 0,
  SLOT_CLERK = 1,
  SLOT_COMMENT = 2,
  SLOT_ACCOUNT = 3,
  SLOT_EXPIRATION = 4,
  SLOT_AMOUNT = 5,
};

// Six NUL-terminated text slots of at most 24 characters each, 150 bytes in all.
struct TransactionRecord {
  char slots[RECORD_SLOT_COUNT][RECORD_SLOT_SIZE];
};
static_assert(sizeof(TransactionRecord) == 150, "a record is 150 bytes");

// An answer line ("Y..." or "N..." in double quotes) declines when its status letter,
// the second character, is a capital N; anything else approves.
inline bool answer_declined(const char* line) { return line[0] != '\0' && line[1] == 'N'; }

}  // namespace velmorad::base
