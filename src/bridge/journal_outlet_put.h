// The one write of standard error's outlet that each platform makes its own way
// (journal_outlets.cpp, journal_outlets_win32.cpp); stderr_outlet_write, the same
// on both, keeps the lines apart around it. Only the outlets' files include it.
#pragma once

#include <cstddef>

#include "bridge/journal_outlets.h"

namespace velmorad::bridge {

// One write that does not wait; `written` gets what went out (-1: nothing, an error).
OutletWrite stderr_outlet_put(const StderrOutlet& outlet, const char* bytes, std::size_t length, long& written);

}  // namespace velmorad::bridge
