// Clearing memory that held a card number, in a way the compiler keeps even when
// the memory is not read again. wipe.cpp on Linux (explicit_bzero), wipe_win32.cpp
// on Windows (SecureZeroMemory).
#pragma once

#include <cstddef>

namespace velmorad::base {

void wipe(void* memory, std::size_t length);

}  // namespace velmorad::base
