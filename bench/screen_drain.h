// The terminal the bridge draws on. The bench owns the master of the bridge's
// pseudo-terminal; a child process of its own reads everything the bridge writes
// there, as a terminal emulator must, and nothing more. Its CPU time (read from
// /proc like the bridge's) stands for the emulator's share of each transaction: a
// lower bound, since a real emulator also parses and paints what it reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace velmorad::bench {

// Shared between the drain process (the only writer) and the bench.
struct ScreenShare {
  std::atomic<uint64_t> bytes{0};      // bytes read from the terminal so far
  std::atomic<uint64_t> reads{0};      // read() calls that returned bytes
  std::atomic<int> initialized{0};     // the start-up message has been drawn
  std::atomic<int> closed{0};          // the bridge's side of the terminal is gone
  static constexpr std::size_t RING = 8192;
  char ring[RING];                     // the latest bytes, at bytes % RING
};

struct ScreenDrain {
  pid_t pid = -1;
  ScreenShare* share = nullptr;
};

// Starts the drain process on the terminal master `tty`. The bench's own copy of
// `tty` stays open for the caller to close.
ScreenDrain start_screen_drain(int tty);

// Ends the drain process and unmaps the shared record.
void stop_screen_drain(ScreenDrain& drain);

// The last bytes drawn, escape sequences and repeated blanks squeezed out, at most
// `limit` characters, for failure reports. Read while the drain may be writing, so
// it can be torn; it is only ever shown.
std::string screen_text(const ScreenDrain& drain, std::size_t limit);

}  // namespace velmorad::bench
