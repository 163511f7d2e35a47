// The polling loop: one pass in a fixed order, and the wait between passes.
#pragma once

#include <cstdint>

namespace velmorad::bridge {

struct Bridge;

enum PassResult { PASS_CONTINUE, PASS_QUIT };

// Changes of the screen that a pass holds back, because the POS or the authorizer
// has already given the loop more to do, go out after this long at the latest.
constexpr int64_t SCREEN_HOLD_MAX_MS = 50;

// Acts on one key value: Alt-Esc quits, Alt-F10 blanks the status line, Alt-R
// redraws, any other key beeps.
PassResult act_on_key(Bridge& bridge, uint16_t key);

// One pass: keyboard, serial port, answer file, request deadline, activity marker,
// then the screen changes go to the terminal, unless more work is already waiting
// (then they go with the next pass's, SCREEN_HOLD_MAX_MS after the first at the latest).
PassResult run_pass(Bridge& bridge);

// How long the loop may sleep before the next pass is due, in milliseconds.
int64_t pass_wait_ms(const Bridge& bridge, int64_t now_ms);

// Runs passes until Alt-Esc or a shutdown signal.
void run_polling_loop(Bridge& bridge);

}  // namespace velmorad::bridge
