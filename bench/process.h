// The bench's own process housekeeping: one clock, the children it must end on any
// way out, and the one way to give up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace velmorad::bench {

// CLOCK_MONOTONIC in nanoseconds; every time the bench takes comes from here.
int64_t now_ns();

// Nanoseconds as milliseconds, for figures.
double ns_to_ms(int64_t ns);

// The temporary directory that clean_up() removes; set once, by the main program.
void set_temp_root(const std::string& path);
const std::string& temp_root();

// Work clean_up() does first (ending what the bench started outside the children's
// list, such as a mounted share); nullptr for none.
void set_clean_up_hook(std::function<void()> hook);

// Kills every child still registered, removes the temporary directory. Safe to call
// more than once.
void clean_up();

// Prints "velmorad-bench: FAILED: <text>" on stderr, cleans up and exits with 1.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// SIGINT, SIGTERM and SIGHUP kill the registered children and end the bench; SIGPIPE
// is ignored, so a closed terminal shows up as a write error.
void install_stop_signals();

// fork() with stdio flushed first; the parent registers the child for clean_up().
// Returns what fork() returns; a failed fork ends the bench.
pid_t fork_child();

// Registers a child made some other way (forkpty) for clean_up().
void add_child(pid_t pid);

// SIGKILL and reap a registered child, and forget it.
void end_child(pid_t pid);

// Reaped elsewhere: forget the child without signalling it.
void forget_child(pid_t pid);

// In a freshly forked child: closes every descriptor but standard input, output and
// error, so the child holds none of the bench's pseudo-terminals or watches open.
void close_inherited_descriptors();

// In a freshly forked child: keeps only standard input, output and error and `keep`
// (moved to descriptor 3, which is returned), so the child holds none of the bench's
// pseudo-terminals or watches open behind its back.
int keep_only_descriptor(int keep);

// "exited with status N" / "was killed by signal N" for a waitpid() status.
std::string exit_text(int status);

}  // namespace velmorad::bench
