/*
 * Builds a request line from the transaction number and the options, with no random part, so the
 * same options give the same lines on the next run.
 */
#include "pos/pos_request.h"

#include <cstdio>

namespace velmorad::pos {

namespace {

// Card numbers that pass the Luhn check, and one that does not.
const char* const TEST_CARDS[] = {"4111111111111111", "5555555555554444", "378282246310005",
                                  "6011111111111117", "4012888888881881", "5105105105105100"};
constexpr const char* BAD_LUHN_CARD = "4111111111111112";

std::string generated_card(long number) {
  std::size_t cards = sizeof TEST_CARDS / sizeof TEST_CARDS[0];
  // Numbers start at 1: transaction 7 takes the failing card, and 8 takes index 7 % 6 = 1.
  return number % 7 == 0 ? BAD_LUHN_CARD : TEST_CARDS[static_cast<std::size_t>(number - 1) % cards];
}

// From 1.00 to 99.99; .01 only on every fifth, so that only those are declined
// for their amount.
std::string generated_amount(long number) {
  // The remainder keeps cents from 100 to 9999. Transaction 1 gives 100 + 1373 = 1473, so 14.73;
  // transaction 5 gives 6965, which becomes 6901, so 69.01.
  long cents = 100 + (number * 1373) % 9900;
  if (number % 5 == 0) {
    cents = cents / 100 * 100 + 1;
  } else if (cents % 100 == 1) {
    cents += 1;
  }
  char amount[32];
  std::snprintf(amount, sizeof amount, "%ld.%02ld", cents / 100, cents % 100);
  return amount;
}

}  // namespace

std::string request_for(const PosOptions& o, long number) {
  // A given line wins over the single fields and gets no quotes added.
  if (o.fields_given) return o.fields;
  std::string fields[6] = {o.type_given ? o.type : "SALE",
                           o.clerk_given ? o.clerk : "CLERK1",
                           o.comment_given ? o.comment : "Test " + std::to_string(number),
                           o.card_given ? o.card : generated_card(number),
                           o.expiry_given ? o.expiry : "1230",
                           o.amount_given ? o.amount : generated_amount(number)};
  std::string line;
  for (int k = 0; k < 6; ++k) {
    if (k) line += ",";
    line += "\"" + fields[k] + "\"";
  }
  return line;
}

}  // namespace velmorad::pos
