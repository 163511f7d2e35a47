// One transaction of the POS stand-in, and the tally of a run.
#pragma once

#include <cstdio>

#include "pos/pos_line.h"
#include "pos/pos_options.h"

namespace velmorad::pos {

// OUT_NOT_BEGUN: stopped before the first RDY went out; not a transaction at all.
enum Outcome { OUT_APPROVED, OUT_DECLINED, OUT_TIMEOUT, OUT_POS_ERROR, OUT_ERROR, OUT_UNFINISHED, OUT_NOT_BEGUN };

struct PosTally {
  long sent = 0;
  long approved = 0;
  long declined = 0;
  long timed_out = 0;
  long errors = 0;
  long unfinished = 0;
  long without_final = 0;  // transactions that did not get their final line
};

// Runs transaction `number`: RDY until ICOK, the request, ICPROCESS, the final
// line. Writes its one report line to `log` unless it was never begun.
Outcome run_transaction(PosLine& line, const PosOptions& o, long number, FILE* log, bool& announced);

void count_outcome(PosTally& tally, Outcome outcome);

}  // namespace velmorad::pos
