// The exchange files in the transaction directory and the tests for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmorad::exchange {

constexpr std::size_t EXCHANGE_PATH_SIZE = 80;  // 79 characters and a NUL

// The transaction directory is a plain prefix: "/srv/icv/" puts the files inside
// /srv/icv, "/srv/icv" glues "icv" to each name beside it.
struct ExchangePaths {
  char wildcard[EXCHANGE_PATH_SIZE] = {};  // "%sICVER001.*": the busy test
  char answer[EXCHANGE_PATH_SIZE] = {};    // "%sICVER001.ANS"
  char request[EXCHANGE_PATH_SIZE] = {};   // "%sICVER001.REQ"
  char hold[EXCHANGE_PATH_SIZE] = {};      // "%sICVER001.HLD"
};

// The four paths from the transaction directory setting, each cut to 79 characters.
void build_exchange_paths(ExchangePaths& paths, const char* transaction_directory);

// The directory a path lies in ("." for a bare name) and its last component.
std::string path_directory(const char* path);
std::string path_name(const char* path);
// The path up to and including its last '/' ("" for a bare name), as written.
std::string path_prefix(const char* path);

// True when `name` matches the last component `pattern` of an exchange path,
// letters compared without case; a trailing '*' in the pattern matches any rest, and
// "NAME.*" matches NAME without an extension too.
bool exchange_name_matches(const char* pattern, const char* name);

}  // namespace velmorad::exchange
