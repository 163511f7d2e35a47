// The one transaction every subject of the bench carries, in the exchange's own names.
#pragma once

namespace velmorad::bench {

constexpr const char* READY_LINE = "RDY";
constexpr const char* REQUEST_LINE =
    "\"C\",\"CLERK01\",\"BENCH\",\"4111111111111111\",\"1228\",\"12.34\"";
constexpr const char* ANSWER_TEXT = "\"Y123456\"\n";  // the answer file as the authorizer writes it
constexpr const char* ANSWER_LINE = "\"Y123456\"";    // what the POS gets, its line ends aside
constexpr const char* EXCHANGE_STEM = "ICVER001.";    // every exchange file's name starts so
constexpr const char* REQUEST_NAME = "ICVER001.REQ";
constexpr const char* ANSWER_NAME = "ICVER001.ANS";
// The authorizer's prepared answer; hidden, so it never counts as an exchange file.
constexpr const char* ANSWER_TEMP_NAME = ".bench-answer.tmp";

}  // namespace velmorad::bench
