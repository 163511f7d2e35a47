// One transaction as the POS and an instant authorizer carry it with a subject, and
// the waits around it. The same code drives the bridge and the floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "subject.h"

namespace velmorad::bench {

struct Transaction {
  int64_t ready_ns = 0;        // "RDY" written -> end of "ICOK" read
  int64_t accept_ns = 0;       // request line written -> end of "ICPROCESS" read
  int64_t relay_ns = 0;        // answer renamed into place -> first byte at the POS
  int64_t cleanup_ns = 0;      // answer line read -> answer file deleted
  int64_t total_ns = 0;        // the whole transaction, prepared answer to deletion
  std::size_t wire_bytes = 0;  // every byte of the transaction, both ways
  int64_t start_ns = 0;
};

// Runs one transaction and checks every reply, the request file's text and the
// answer line; ends the bench (subject_fail) on anything unexpected or late.
// The authorizer takes the request only after "ICPROCESS" has been read, so its work
// is never timed as the subject's nor overlaps it. Paced (s.paced), each step also
// waits until the subject sleeps in poll(); back to back, each step starts as soon
// as the previous one ended.
Transaction run_transaction(Subject& s);

// The same in two halves: up to "ICPROCESS" (the request then waits for its
// answer), and from the authorizer's taking of the request to the answer's deletion.
void begin_transaction(Subject& s, Transaction& tx);
void finish_transaction(Subject& s, Transaction& tx);

// Writes `line` with CR LF to the subject (paced: once it sleeps) and returns the
// next line it sends back; `took_ns` gets the time from the write to that line's end.
std::string send_line(Subject& s, const std::string& line, int64_t* took_ns);

// The next line the subject sends (within its step time-out); `done_ns` gets the
// time its line end was read.
std::string next_pos_line(Subject& s, int64_t* done_ns);

// Takes whatever comes for `duration_ns` (POS bytes, directory events) from each of
// `subjects` in turn; ends the bench if one sends the POS anything meanwhile.
void idle_for(const std::vector<Subject*>& subjects, int64_t duration_ns);

}  // namespace velmorad::bench
