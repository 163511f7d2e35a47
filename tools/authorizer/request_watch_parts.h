// What the platform's side of the request watch gives request_watch_common.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "authorizer/request_watch.h"

namespace velmorad::authorizer {

constexpr int LOOK_INTERVAL_MS = 100;     // a look at the directory at least this often
constexpr std::size_t MOST_READ = 65536;  // a request line is far shorter

// The name of the regular file in `dir` that is ICVER001.REQ in any case, as
// the directory spells it; "" when there is none.
std::string find_request(const std::string& dir);

// The identity of the file at `path`; false when it cannot be examined.
bool request_identity(const std::string& path, RequestIdentity& identity);

// The file's bytes, at most a little over MOST_READ of them; false when it
// cannot be opened as a regular file.
bool read_whole(const std::string& path, std::string& out);

}  // namespace velmorad::authorizer
