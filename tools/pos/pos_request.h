// The request lines the POS stand-in sends.
#pragma once

#include <string>

#include "pos/pos_options.h"

namespace velmorad::pos {

// Transaction `number` (from 1)'s request line: --fields as it stands, else six
// double-quoted fields, the ones not given generated. Every fifth generated
// amount ends in .01 and every seventh card number fails the Luhn check.
std::string request_for(const PosOptions& o, long number);

}  // namespace velmorad::pos
