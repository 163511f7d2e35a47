// The files the authorizer stand-in writes: the answer and the hold file.
// answer_files.cpp on Linux, answer_files_win32.cpp on Windows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "authorizer/exchange_files.h"

namespace velmorad::authorizer {

// This process's number, to seed the codes and name its temporary file.
uint64_t process_number();

// Writes `"text"` and a line end as the answer file: under a hidden temporary
// name first and renamed into place, so that the bridge never sees half of it.
// False, after a line in `log`, when that fails.
bool write_answer(const std::string& dir, const std::string& text, FILE* log);

// The hold file tells the bridge that a request is being worked on.
void create_hold(const std::string& dir, FILE* log);
void remove_hold(const std::string& dir);

// The hidden name the answer is written under before it is renamed into place;
// the process's number keeps two stand-ins on one directory apart.
inline std::string answer_temp_path(const std::string& dir) {
  return path_in(dir, "." + std::string(ANSWER_NAME) + "." + std::to_string(process_number()));
}

// The answer file's bytes for the text between its quotes.
inline std::string answer_bytes(const std::string& text) { return "\"" + text + "\"\n"; }

}  // namespace velmorad::authorizer
