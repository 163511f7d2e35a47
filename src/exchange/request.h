// The request file and the request deadline.
#pragma once

#include <cstdint>

namespace velmorad::bridge {
struct Bridge;
}

namespace velmorad::exchange {

// True when any exchange file (ICVER001 with any extension) is in the directory.
bool exchange_files_present(bridge::Bridge& bridge);

// Writes the request line as the request file (LF stored as CR LF, nothing else
// changed, no line end added) under a hidden temporary name, then renames it into
// place. False, with no file left behind, when any step fails.
bool write_request_file(bridge::Bridge& bridge, const char* line);

// Sets the request deadline to ms_clock plus the request time-out.
void arm_request_deadline(bridge::Bridge& bridge);

}  // namespace velmorad::exchange
