// The POS stand-in's command line.
#pragma once

#include <string>

namespace velmorad::pos {

constexpr const char* PROGRAM = "velmorad-pos";

struct PosOptions {
  std::string device;
  std::string pty_link;
  long count = 1;  // 0: endless
  double interval_s = 1.0;
  double timeout_s = 420.0;       // wait for the final line
  double reply_timeout_s = 10.0;  // wait for ICOK and ICPROCESS
  bool fields_given = false;
  std::string fields;
  // Individual fields; a field whose `given` flag is false is generated.
  std::string type, clerk, comment, card, expiry, amount;
  bool type_given = false, clerk_given = false, comment_given = false, card_given = false,
       expiry_given = false, amount_given = false;
  std::string log;
};

// The options from argv; --help prints the usage and exits with 0, anything
// wrong (including neither or both of --device and --pty) exits with 2.
PosOptions parse_options(int argc, char** argv);

}  // namespace velmorad::pos
