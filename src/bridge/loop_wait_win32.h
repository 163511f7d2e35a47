// The Windows loop's one wait: over the shutdown event, the console's input, the
// port's read and write events, the transaction directory's view and the share's
// results, until the nearest deadline; what poll() over their descriptors is to
// the Linux loop. Every handle that is signalled when the wait ends is reported,
// not only the first, so that one wake serves all that is ready, as a poll does.
// Windows only: built by cmake/Windows.cmake, never on Linux.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

// What the loop waits on, in the order a wake that finds several takes them: a
// shutdown first.
enum LoopWaitFor {
  WAIT_SHUTDOWN,    // shutdown_signal_handle()
  WAIT_INPUT,       // console::renderer_input_handle
  WAIT_PORT_READ,   // link::port_wait_handle
  WAIT_PORT_WRITE,  // link::port_write_wait_handle
  WAIT_VIEW,        // the directory view's handle, once the exchange gives one
  WAIT_WORKER,      // the share's results, once the exchange gives a handle for them
  WAIT_KINDS,
};

// The handles of one wait, as intptr_t as the layers give them; -1 (or 0): not
// waited on this time. Each must be one that a look does not reset: a
// manual-reset event (the port's, the shutdown event) or a console input handle.
struct LoopWaitHandles {
  intptr_t handle[WAIT_KINDS] = {-1, -1, -1, -1, -1, -1};
};

struct LoopWake {
  bool ready[WAIT_KINDS] = {};
  bool timed_out = false;   // the deadline came with nothing signalled
  unsigned long error = 0;  // GetLastError of a wait that failed (nothing ready); 0
};

// Waits until one of the handles is signalled or `wait_ms` has passed (-1: no
// deadline, 0: only a look), then reports every one that is signalled.
LoopWake loop_wait(const LoopWaitHandles& handles, int64_t wait_ms);

}  // namespace velmorad::bridge
