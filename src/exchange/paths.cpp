/*
 * Glues fixed file names to the directory setting, splits paths at their last slash and matches
 * names against a pattern. The splitters share one split point, so path_prefix followed by
 * path_name gives back the path as written.
 */
#include "exchange/paths.h"

#include <cstdio>
#include <cstring>

namespace velmorad::exchange {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Index just past the last '/', so path[0..split) is the directory prefix as written.
std::size_t name_start(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
}

}  // namespace

void build_exchange_paths(ExchangePaths& paths, const char* transaction_directory) {
  const char* dir = transaction_directory ? transaction_directory : "";
  std::snprintf(paths.wildcard, sizeof paths.wildcard, "%sICVER001.*", dir);
  // The name takes 12 of the 79 characters, so a setting of up to 67 fits whole.
  std::snprintf(paths.answer, sizeof paths.answer, "%sICVER001.ANS", dir);
  std::snprintf(paths.request, sizeof paths.request, "%sICVER001.REQ", dir);
  std::snprintf(paths.hold, sizeof paths.hold, "%sICVER001.HLD", dir);
}

std::string path_directory(const char* path) {
  std::size_t split = name_start(path);
  if (split == 0) return ".";
  // Here the only slash is the root itself; dropping it would leave an empty string. Otherwise
  // "/srv/icv/ICVER001.ANS" splits at 9 and gives "/srv/icv".
  if (split == 1) return "/";
  return std::string(path, split - 1);
}

std::string path_name(const char* path) { return std::string(path + name_start(path)); }

std::string path_prefix(const char* path) { return std::string(path, name_start(path)); }

bool exchange_name_matches(const char* pattern, const char* name) {
  for (;; ++pattern, ++name) {
    if (pattern[0] == '*' && pattern[1] == '\0') return true;
    // As on the platform the exchange names come from, "NAME.*" also matches NAME
    // without any extension.
    if (pattern[0] == '.' && pattern[1] == '*' && pattern[2] == '\0' && *name == '\0') return true;
    // A name that ends early differs from the pattern here, so neither string is read past its
    // NUL.
    if (ascii_upper(*pattern) != ascii_upper(*name)) return false;
    if (*pattern == '\0') return true;
  }
}

}  // namespace velmorad::exchange
