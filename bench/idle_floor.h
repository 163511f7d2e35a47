// The idle floor of this machine: what any bridge with an operator's screen must do
// each second while nothing happens, and nothing else. The marker moves once a
// second, so the program wakes at each turn of the second and writes the marker's
// step to its terminal; it reads its directory watch on each event, as a bridge that
// acts on an answer at once must (and takes the changes to keep its picture of the
// directory). The marker's step: the old cell blanked,
// the marker one cell on, in the same bytes the bridge's xterm update has. It waits
// on its terminal's keys and the POS port, as a bridge does, with no work for them.
#pragma once

#include <string>

namespace velmorad::bench {

// How much of that work a run does: the whole of it, or only its parts, so that the
// report can say what each part costs on this machine.
enum IdleFloorWork {
  IDLE_FLOOR_WHOLE,        // the wake, the marker's write and the watch read on each event
  IDLE_FLOOR_MARKER_ONLY,  // the wake and the marker's write, no watch
  IDLE_FLOOR_WAKE_ONLY,    // the wake alone
};

// Runs on the terminal it was started on, with the POS line `device` (opened by
// name) and, for the whole work, a watch on `directory`, until killed. Writes
// "Initialized" once it is set up. Exits with status 1 when the port or the watch
// cannot be set up.
[[noreturn]] void run_idle_floor(const std::string& device, const std::string& directory, IdleFloorWork work);

}  // namespace velmorad::bench
