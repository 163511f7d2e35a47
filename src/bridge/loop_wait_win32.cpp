#include "bridge/loop_wait_win32.h"

#include <windows.h>

namespace velmorad::bridge {

namespace {

bool waited_on(intptr_t handle) { return handle != -1 && handle != 0; }

HANDLE handle_of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The longest single wait: a deadline further off (or none) is waited for in
// steps of this, the same handles again, rather than as INFINITE, which is
// 0xFFFFFFFF and so a wait that also a deadline of 49.7 days would give.
constexpr int64_t LONGEST_WAIT_MS = 60000;

}  // namespace

LoopWake loop_wait(const LoopWaitHandles& handles, int64_t wait_ms) {
  LoopWake wake;
  HANDLE waited[WAIT_KINDS];
  int kind_of[WAIT_KINDS];
  DWORD count = 0;
  for (int kind = 0; kind < WAIT_KINDS; ++kind) {
    if (!waited_on(handles.handle[kind])) continue;
    waited[count] = handle_of(handles.handle[kind]);
    kind_of[count] = kind;
    ++count;
  }
  int64_t left = wait_ms < 0 ? -1 : wait_ms;
  for (;;) {
    const int64_t step = left < 0 || left > LONGEST_WAIT_MS ? LONGEST_WAIT_MS : left;
    DWORD result = WAIT_TIMEOUT;
    if (count == 0) {
      Sleep(static_cast<DWORD>(step));
    } else {
      result = WaitForMultipleObjects(count, waited, FALSE, static_cast<DWORD>(step));
    }
    if (result == WAIT_FAILED) {
      wake.error = GetLastError();
      return wake;
    }
    if (result != WAIT_TIMEOUT) {
      // The first signalled one ended the wait; the others are looked at now. (An
      // abandoned mutex counts as signalled; none is waited on here.)
      const DWORD first = result >= WAIT_ABANDONED_0 ? result - WAIT_ABANDONED_0 : result - WAIT_OBJECT_0;
      wake.ready[kind_of[first]] = true;
      for (DWORD i = first + 1; i < count; ++i) {
        if (WaitForSingleObject(waited[i], 0) == WAIT_OBJECT_0) wake.ready[kind_of[i]] = true;
      }
      return wake;
    }
    if (left >= 0) {
      left -= step;
      if (left <= 0) break;
    }
  }
  wake.timed_out = true;
  return wake;
}

}  // namespace velmorad::bridge
