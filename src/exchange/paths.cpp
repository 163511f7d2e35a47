#include "exchange/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
  std::snprintf(paths.answer, sizeof paths.answer, "%sICVER001.ANS", dir);
  std::snprintf(paths.request, sizeof paths.request, "%sICVER001.REQ", dir);
  std::snprintf(paths.hold, sizeof paths.hold, "%sICVER001.HLD", dir);
}

std::string path_directory(const char* path) {
  std::size_t split = name_start(path);
  if (split == 0) return ".";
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
    if (ascii_upper(*pattern) != ascii_upper(*name)) return false;
    if (*pattern == '\0') return true;
  }
}

ExchangeEntryKind find_exchange_entry(const char* path, std::string& found) {
  found.clear();
  std::string directory = path_directory(path);
  std::string pattern = path_name(path);
  DIR* dir = opendir(directory.c_str());
  if (!dir) return ENTRY_NONE;  // missing or unreadable directory: nothing there for this look

  ExchangeEntryKind kind = ENTRY_NONE;
  std::string name;
  while (const dirent* entry = readdir(dir)) {
    // Hidden names never count; the request file's own temporary name is hidden.
    if (entry->d_name[0] == '.') continue;
    if (!exchange_name_matches(pattern.c_str(), entry->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      kind = ENTRY_REGULAR;
      name.assign(entry->d_name);
      break;
    }
    // A directory is never an exchange file; a link, FIFO or device in a file's
    // place is remembered in case no regular file turns up.
    if (!S_ISDIR(st.st_mode) && kind == ENTRY_NONE) {
      kind = ENTRY_OTHER;
      name.assign(entry->d_name);
    }
  }
  closedir(dir);
  if (kind != ENTRY_NONE) found = std::string(path, name_start(path)) + name;
  return kind;
}

bool path_exists(const char* path) {
  std::string found;
  return find_exchange_entry(path, found) == ENTRY_REGULAR;
}

}  // namespace velmorad::exchange
