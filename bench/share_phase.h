// The bridge on a shared transaction directory: a Samba server on the loopback
// (support/smb_server.h), the bridge on the mount, the authorizer on the server's side,
// and a plain poller on the same mount as the floor, measured in turns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "measure.h"
#include "options.h"

namespace velmorad::bench {

// RDYs answered BUSY of those sent while one file stood on the server.
struct BusyTrials {
  std::string name;
  int lead_ms = 0;  // how long before RDY the file was made
  int trials = 0;
  int busy = 0;
};

// One directory on the share, with `unrelated` files that are no exchange files.
struct ShareCase {
  int unrelated = 0;
  std::size_t listed = 0;  // entries one listing through the mount returned
  int64_t listing_ns = 0;
  std::vector<int64_t> relay, poller_1ms, poller_25ms;  // server rename -> seen
  std::vector<int64_t> ready, fresh_check;              // RDY -> ICOK; three stats
  std::vector<BusyTrials> busy;
  int stray_lines = 0;          // POS lines that were no reply to what was sent
  double waiting_seconds = 0;
  CpuShare waiting_cpu;         // while a request waits for its answer
  double idle_seconds = 0;
  CpuShare idle_cpu;
  double listing_seconds = 0;   // the window in which listings were counted
  long long listings = -1;      // getdents64 calls that ended a listing
  double listing_span_seconds = 0;  // from the first listing's end to the last's
  long long getdents_calls = -1;
};

struct ShareResults {
  std::string skipped;  // why the phase did not run; "" when it ran
  std::vector<ShareCase> cases;
  std::string listings_by;  // how listings were counted
};

// The whole phase; prints "share: skipped: ..." and leaves `skipped` set when
// Samba, smbnetfs or FUSE is not there or the share does not come up.
void run_share_phase(const Options& options, ShareResults& results);

}  // namespace velmorad::bench
