// The busy test and the request file.
#pragma once

#include <cstdint>

#include "exchange/paths.h"
#include "exchange/watch.h"

namespace velmorad::exchange {

// True when any exchange file (ICVER001 with any extension) is in the directory,
// the watched names brought up to date at `now_ms` first.
bool exchange_files_present(ExchangeWatch& watch, const ExchangePaths& paths, int64_t now_ms);

// Writes the request line as the request file (LF stored as CR LF, nothing else
// changed, no line end added) under a hidden temporary name, then renames it into
// place. False, with no file left behind, when any step fails.
bool write_request_file(ExchangeWatch& watch, const ExchangePaths& paths, const char* line,
                        int64_t now_ms);

}  // namespace velmorad::exchange
