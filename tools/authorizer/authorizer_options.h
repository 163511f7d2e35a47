// The authorizer stand-in's command line.
#pragma once

#include <string>

namespace velmorad::authorizer {

constexpr const char* PROGRAM = "velmorad-authorizer";

struct AuthorizerOptions {
  std::string dir = ".";
  double delay_s = 1.0;
  bool hold = false;
  bool silent = false;
  long count = 0;  // 0: endless
  std::string log;
};

// The options from argv; --help prints the usage and exits with 0, anything
// wrong exits with 2.
AuthorizerOptions parse_options(int argc, char** argv);

}  // namespace velmorad::authorizer
