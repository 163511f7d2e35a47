/*
 * Turns a journal entry record into the sentence and the fields that go to the journal.
 * journal_entry_text picks the sentence by the entry's kind and joins small helpers to it: the
 * ending, the file with its reason, the elapsed time. journal_entry_fields fills the structured
 * side from the same record. Both read an answer through answer_verdict, so the sentence and the
 * approval code cannot disagree. Nothing here keeps state or writes anything.
 */
#include "bridge/journal_entry.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bridge/status_texts.h"

namespace velmorad::bridge {

namespace {

// The answer as the result line reads it: the status letter N declines, anything
// else approves; the text lies between it and the line's last two characters.
struct Verdict {
  bool declined = false;
  char text[ANSWER_TEXT_SIZE] = {};  // the result text, printable
};

// The text starts at the third character and stops before the last two, so a line of 10 characters
// gives 6. The length test comes first because the subtraction is unsigned: a line of 3 would wrap
// to a huge count. A shorter line leaves the text empty but still gets its verdict.
Verdict answer_verdict(const char* line) {
  const std::size_t length = std::strlen(line);
  Verdict verdict;
  if (length >= 4) printable_text(line + 2, length - 4, verdict.text);
  verdict.declined = base::answer_declined(line);
  return verdict;
}

// How the transaction ended: what its answer said, or that it could not be read.
std::string ending_words(const JournalEntry& entry) {
  if (entry.answer == nullptr) return "ended with POS ERROR: the answer could not be read";
  const Verdict verdict = answer_verdict(entry.answer);
  if (verdict.text[0] == '\0') return verdict.declined ? "declined" : "approved";
  return std::string(verdict.declined ? "declined: " : "approved: code ") + verdict.text;
}

// ", after 2.150 s": the time since the request was accepted, when one was.
std::string time_taken(const JournalEntry& entry) {
  if (entry.after_ms < 0) return std::string();
  char text[48];
  std::snprintf(text, sizeof text, ", after %" PRId64 ".%03" PRId64 " s", entry.after_ms / 1000,
                entry.after_ms % 1000);
  return text;
}

// ": /srv/tx/ICVER001.REQ: Permission denied", as far as the entry knows them.
std::string file_and_reason(const JournalEntry& entry) {
  std::string text;
  if (entry.path != nullptr && *entry.path != '\0') text += std::string(": ") + entry.path;
  if (entry.error != 0) text += std::string(": ") + std::strerror(entry.error);
  return text;
}

std::string accepted_words(const AcceptedRequest& request) {
  const std::string card = request.card_last4[0] == '\0'
                               ? std::string("card not shown")
                               : std::string("card ending ") + request.card_last4;
  return std::string("Transaction accepted: type ") + request.type + ", amount " +
         request.amount + ", " + card;
}

}  // namespace

std::string journal_entry_text(const JournalEntry& entry) {
  switch (entry.text) {
    case ENTRY_ACCEPTED:
      return entry.request != nullptr ? accepted_words(*entry.request) : std::string();
    case ENTRY_REQUEST_NOT_WRITTEN:
      return "Request file not written" + file_and_reason(entry);
    case ENTRY_ENDED:
      // ending_words gives a phrase without a subject, so that it fits here and after the colon of
      // a late answer.
      return "Transaction " + ending_words(entry) + time_taken(entry);
    case ENTRY_ANSWER_AFTER_TIMEOUT:
      return "Answer came after TIMEOUT and was sent to the POS: " + ending_words(entry) +
             time_taken(entry);
    case ENTRY_TIMED_OUT:
      return "Transaction timed out: TIMEOUT sent" + time_taken(entry);
    case ENTRY_TAKEN_UNANSWERED:
      return "Authorizer took the request but has not answered by its deadline; waiting for "
             "its answer" + time_taken(entry);
    case ENTRY_SETTLE_LIMIT:
      return "Answer still without its line end " + std::to_string(ANSWER_SETTLE_LIMIT_MS / 1000) +
             " s after the deadline: timed out";
    case ENTRY_TAKEN_BEFORE_WITHDRAWN:
      return "Timed-out request was taken by the authorizer before it could be withdrawn; its "
             "answer is sent to the POS if it comes";
    case ENTRY_WITHDRAWN:
      return "Timed-out request withdrawn";
    case ENTRY_NOT_WITHDRAWN:
      return "Timed-out request could not be withdrawn" + file_and_reason(entry) + "; trying again";
    case ENTRY_ANSWER_DELETED:
      return "Answer file deleted";
    case ENTRY_ANSWER_NOT_DELETED:
      return "Answer file cannot be deleted" + file_and_reason(entry) +
             "; the POS gets BUSY while it stays";
    case ENTRY_DIRECTORY_REPLACED:
      return JOURNAL_DIRECTORY_REPLACED + time_taken(entry);
    case ENTRY_DIRECTORY_BACK:
      return STATUS_DIRECTORY_BACK;
    case ENTRY_DIRECTORY_FAULT:
      // A null must not reach std::string's constructor, so missing words become an empty message.
      return entry.words != nullptr ? entry.words : "";
  }
  // Reached only by a kind that no case names; the message is then empty.
  return std::string();
}

JournalFields journal_entry_fields(const JournalEntry& entry) {
  JournalFields fields;
  fields.event = entry.event;
  // Without a request only the event is set: the duration stays -1 even when the entry has a time.
  if (entry.request == nullptr) return fields;
  fields.type = entry.request->type;
  fields.amount = entry.request->amount;
  fields.card_last4 = entry.request->card_last4;
  fields.duration_ms = entry.after_ms;
  if (entry.answer != nullptr) {
    const Verdict verdict = answer_verdict(entry.answer);
    // A declining answer also has a text, but that is a reason and not an approval code, so it
    // stays out of this field.
    if (!verdict.declined) fields.code = verdict.text;
  }
  return fields;
}

}  // namespace velmorad::bridge
