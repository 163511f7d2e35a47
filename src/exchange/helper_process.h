// The bridge's helper processes (the lock's keeper, the share process): forked
// from the bridge, they end with it and take no part in its terminal or signals.
#pragma once

#include <sys/types.h>

namespace velmorad::exchange {

// Run first thing in a freshly forked helper of `bridge`: it is killed when the
// bridge ends (the parent-death signal; a bridge already gone ends it here), shows
// as `name` in ps, blocks every signal (a stop sent to all of a service's
// processes is the bridge's to act on) and points its standard input, output and
// error at /dev/null.
void become_helper_process(pid_t bridge, const char* name);

}  // namespace velmorad::exchange
