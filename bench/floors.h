// The floor of this machine: a minimal bridge that does, for each step of a
// transaction, the work no bridge can leave out, and nothing else. It runs in a child
// process and is driven by the same POS and authorizer code as the real bridge, in
// blocks interleaved with the bridge's, so each ratio compares like with like.
//
// Its steps, each one floor of the report:
// - responder floor (RDY): one look at the directory's current state, then "ICOK"
//   (or "BUSY"). The look is one non-blocking read of its own directory watch, whose
//   events keep the set of visible exchange names: that answers "is any ICVER001.*
//   there" exactly, where one stat of a single name could not (the test is a wildcard)
//   and a directory scan is the work a watch exists to avoid.
// - file-writing floor (request line): create a hidden file beside the request
//   (O_CREAT|O_EXCL, mode 0666), write the line, close, rename it into place, then
//   "ICPROCESS".
// - relay floor (answer): on the watch's event for the answer name, open, read,
//   close, write its first line with CR LF to the POS, then delete the answer file.
// It polls only the POS port and its watch: no keyboard, no signals, no screen.
#pragma once

#include <string>

namespace velmorad::bench {

// Runs the floor on the port `device` (opened by name, as the bridge opens its port)
// for the transaction directory `directory` (with its trailing slash) until killed.
// Writes one '+' to the port once its watch is in place. Never returns; exits with
// status 1 if the port or the watch cannot be set up or the port goes away.
[[noreturn]] void run_floor(const std::string& device, const std::string& directory);

}  // namespace velmorad::bench
