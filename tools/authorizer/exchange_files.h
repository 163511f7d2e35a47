// The files the authorizer stand-in shares with the bridge.
#pragma once

#include <string>

namespace velmorad::authorizer {

constexpr const char* REQUEST_NAME = "ICVER001.REQ";
constexpr const char* ANSWER_NAME = "ICVER001.ANS";
constexpr const char* HOLD_NAME = "ICVER001.HLD";

// `name` inside `dir`, with one slash between them.
inline std::string path_in(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace velmorad::authorizer
