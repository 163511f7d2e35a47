// The floor on a shared transaction directory: what plain system calls on the same
// mount see and cost, measured by the bench between the bridge's own steps.
#pragma once

#include <cstdint>
#include <string>

namespace velmorad::bench {

// One relay of a plain poller: a writer on the server's side (`server_dir`) renames
// a finished file into place 30-70 ms after the start (varied by `round`), while
// this thread stat()s its name through the mount (`mount_dir`) every `step_us`.
// Returns the time from the rename to the stat that saw it, -1 when none did within
// 10 s. The names are no exchange files (a bridge on the same directory ignores
// them), and the file is gone again through the mount when this returns.
int64_t poller_relay_ns(const std::string& server_dir, const std::string& mount_dir, int step_us, int round);

// The minimal fresh busy check: stat() of ICVER001.REQ, .ANS and .HLD through the
// mount, one after another; returns the time they took together.
int64_t fresh_check_ns(const std::string& mount_dir);

// One full listing of `mount_dir` (opendir, readdir to the end); its time, and the
// entries in `*entries`.
int64_t listing_ns(const std::string& mount_dir, std::size_t* entries);

}  // namespace velmorad::bench
