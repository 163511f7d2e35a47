// The words and fields of a transaction's journal entry, put together when the
// executor writes it: the step says only which entry it is and with what.
#pragma once

#include <string>

#include "bridge/journal.h"
#include "bridge/transaction.h"

namespace velmorad::bridge {

// The entry's message, as the journal gets it: "Transaction approved: code AUTH42,
// after 2.150 s". No more of the card than its last four: the entry holds no more.
std::string journal_entry_text(const JournalEntry& entry);
// Its VELMORAD_* fields: the event, the request's type, amount and card's last four,
// the approval code of an approving answer, the time since acceptance.
JournalFields journal_entry_fields(const JournalEntry& entry);

}  // namespace velmorad::bridge
