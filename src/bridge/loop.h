// The dispatching loop: one wait over everything the bridge waits on (on Linux a
// poll over the descriptors, loop.cpp; on Windows a wait over the handles,
// loop_win32.cpp), each ready one handled once, then one pass of the bridge's
// steps in a fixed order (loop_pass.cpp).
#pragma once

#include <cstdint>

#include "bridge/timers.h"
#include "exchange/exchange.h"

namespace velmorad::bridge {

struct Bridge;

enum PassResult { PASS_CONTINUE, PASS_QUIT };

// Why the loop ended.
enum LoopEnd {
  LOOP_ALT_ESC,       // the operator pressed Alt-Esc
  LOOP_STOP_SIGNAL,   // SIGTERM or SIGINT: an order to stop
  LOOP_HANG_UP,       // the operator's terminal is gone (input hang-up or SIGHUP)
  LOOP_QUIT_SIGNAL,   // SIGQUIT
  LOOP_SHARE_LOST,    // the process that works on the transaction directory ended
};

// The terminal gets at most one update in this time: an operator sees no more than
// that, and under a burst of transactions each update then carries the changes of
// many of them instead of costing a terminal write of its own for every step.
constexpr int64_t SCREEN_FRAME_MS = 20;
// Changes held for a frame go out with the first pass after it, behind that pass's
// replies; the loop wakes for them only when no pass has come this long after they
// were held, so that the wake-up for a frame never falls between the POS and a reply.
constexpr int64_t SCREEN_HELD_MAX_MS = 100;

// Acts on one key value: Alt-Esc quits, Alt-F10 blanks the status line, Alt-R
// redraws, any other key beeps.
PassResult act_on_key(Bridge& bridge, uint16_t key);

// One pass at `now_ms`: a keystroke, a reply still being written, a POS line from
// the bytes the port holds, the lost port, the answer file, the request deadline,
// the activity marker, then the screen changes go to the terminal, unless the last
// update is less than SCREEN_FRAME_MS old: then they go with the first pass after
// that, SCREEN_HELD_MAX_MS after the first of them at the latest. Reads nothing
// from the kernel itself.
PassResult run_pass(Bridge& bridge, int64_t now_ms);

// Takes the keys waiting on the terminal into the key decoder as one chunk, and
// repaints the screen after a resize: for a wake that found input.
void read_terminal_input(Bridge& bridge, int64_t now_ms);

// Every time the bridge must wake for, as it stands at `now_ms`.
Timers bridge_timers(const Bridge& bridge, int64_t now_ms);

// How long the loop may sleep before the next pass is due, in milliseconds.
int64_t pass_wait_ms(const Bridge& bridge, int64_t now_ms);

// What the directory's picture had seen before a wake's events were taken.
using DirectoryNews = exchange::DirectoryNews;
DirectoryNews directory_news(const Bridge& bridge);
// Whether the events taken since `before` need a pass: a change to a name the
// answer may have, a picture made anew or lost, or a change to the request file's
// names once its deadline has passed (it may time out now).
bool directory_news_for_a_pass(const Bridge& bridge, const DirectoryNews& before, int64_t now_ms);

// Runs passes until Alt-Esc, a shutdown signal, the loss of the operator's terminal
// or of the share process (exchange/worker.h), without which no request would
// ever be answered again.
LoopEnd run_polling_loop(Bridge& bridge);

// Why the loop ends on the shutdown signal `signal_number`.
LoopEnd loop_end_for_signal(int signal_number);

}  // namespace velmorad::bridge
