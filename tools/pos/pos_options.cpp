#include "pos/pos_options.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/options.h"

namespace velmorad::pos {

namespace {

void usage(FILE* to) {
  // The text is a printf format with PROGRAM for its one %s, so a literal percent sign added here
  // must be written twice.
  std::fprintf(
      to,
      "Usage: %s (--device PATH | --pty LINK) [options]\n"
      "\n"
      "A stand-in for the POS terminal: runs transactions against the bridge over a\n"
      "serial line (9600 8N1 raw, CR LF line ends) and prints one line per transaction.\n"
      "\n"
      "  --device PATH        open this serial device (a real cable to the bridge)\n"
      "  --pty LINK           make a pseudo-terminal and put a symbolic link to its\n"
      "                       far end at LINK, for SerialDevice=LINK in VELMORAD.SET;\n"
      "                       waits for the bridge to open it; removes LINK at exit\n"
      "  --count N            transactions to run (default 1; 0: until a stop signal)\n"
      "  --interval SECONDS   pause between transactions (default 1.0)\n"
      "  --timeout SECONDS    wait for the final line (default 420, longer than the\n"
      "                       bridge's own request time-out)\n"
      "  --reply-timeout SECONDS  wait for ICOK and ICPROCESS (default 10)\n"
      "  --fields LINE        send LINE as the request line, as it stands, e.g.\n"
      "      '\"SALE\",\"CLERK1\",\"Lane 1\",\"4111111111111111\",\"1228\",\"12.50\"'\n"
      "  --type TEXT, --clerk TEXT, --comment TEXT, --card NUMBER, --expiry MMYY,\n"
      "  --amount D.CC        set one field; the others are generated\n"
      "  --log FILE           append the lines to FILE instead of standard output\n"
      "  --help               show this text\n"
      "  --version            show the version\n"
      "\n"
      "Generated requests vary the amount and the test card number; every fifth\n"
      "transaction has an amount ending in .01 and every seventh a card number that\n"
      "fails the Luhn check, so that a stand-in authorizer declines them.\n"
      "\n"
      "Each line shows: the number, the request sent (its card number masked, all\n"
      "but the last four digits as '*'), RDY->reply with its time, request->reply\n"
      "with its time, the final line with its time after ICPROCESS, and the outcome\n"
      "(approved, declined, timeout, error or unfinished). A stop signal ends the\n"
      "run; a summary line closes every run.\n"
      "\n"
      "Exit status: 0 when every transaction got its final line (answer, \"POS ERROR\"\n"
      "or TIMEOUT), 1 when one did not, 2 for bad options or a device that cannot be\n"
      "opened.\n",
      PROGRAM);
}

enum PosOption {
  OPTION_DEVICE = 256,
  OPTION_PTY,
  OPTION_COUNT,
  OPTION_INTERVAL,
  OPTION_TIMEOUT,
  OPTION_REPLY_TIMEOUT,
  OPTION_FIELDS,
  OPTION_TYPE,
  OPTION_CLERK,
  OPTION_COMMENT,
  OPTION_CARD,
  OPTION_EXPIRY,
  OPTION_AMOUNT,
  OPTION_LOG,
};

const std::vector<base::CommandOption> OPTIONS = {
    {"device", true, OPTION_DEVICE},   {"pty", true, OPTION_PTY},
    {"count", true, OPTION_COUNT},     {"interval", true, OPTION_INTERVAL},
    {"timeout", true, OPTION_TIMEOUT}, {"reply-timeout", true, OPTION_REPLY_TIMEOUT},
    {"fields", true, OPTION_FIELDS},   {"type", true, OPTION_TYPE},
    {"clerk", true, OPTION_CLERK},     {"comment", true, OPTION_COMMENT},
    {"card", true, OPTION_CARD},       {"expiry", true, OPTION_EXPIRY},
    {"amount", true, OPTION_AMOUNT},   {"log", true, OPTION_LOG},
};

// The single request fields: each goes between double quotes, so it must not hold one.
const struct {
  int id;
  const char* option;
  std::string PosOptions::*value;
  bool PosOptions::*given;
} REQUEST_FIELDS[] = {
    {OPTION_TYPE, "--type", &PosOptions::type, &PosOptions::type_given},
    {OPTION_CLERK, "--clerk", &PosOptions::clerk, &PosOptions::clerk_given},
    {OPTION_COMMENT, "--comment", &PosOptions::comment, &PosOptions::comment_given},
    {OPTION_CARD, "--card", &PosOptions::card, &PosOptions::card_given},
    {OPTION_EXPIRY, "--expiry", &PosOptions::expiry, &PosOptions::expiry_given},
    {OPTION_AMOUNT, "--amount", &PosOptions::amount, &PosOptions::amount_given},
};

// One option into the member it names, a request field checked for quotes.
void take_option(const base::CommandWord& word, PosOptions& o) {
  const std::string& value = word.value;
  for (const auto& field : REQUEST_FIELDS) {
    if (field.id != word.id) continue;
    if (value.find('"') != std::string::npos) tools::bad_usage(PROGRAM, std::string(field.option) + " must not hold a double quote");
    o.*field.value = value;
    o.*field.given = true;
    return;
  }
  switch (word.id) {
    case OPTION_DEVICE:
      o.device = tools::option_nonempty(PROGRAM, value, "--device needs a path");
      break;
    case OPTION_PTY:
      o.pty_link = tools::option_nonempty(PROGRAM, value, "--pty needs a path for the link");
      break;
    case OPTION_COUNT:
      o.count = tools::option_count(PROGRAM, "--count", value);
      break;
    case OPTION_INTERVAL:
      o.interval_s = tools::option_seconds(PROGRAM, "--interval", value);
      break;
    case OPTION_TIMEOUT:
      o.timeout_s = tools::option_seconds(PROGRAM, "--timeout", value);
      break;
    case OPTION_REPLY_TIMEOUT:
      o.reply_timeout_s = tools::option_seconds(PROGRAM, "--reply-timeout", value);
      break;
    case OPTION_FIELDS:
      o.fields = value;
      o.fields_given = true;
      break;
    case OPTION_LOG:
      o.log = tools::option_nonempty(PROGRAM, value, "--log needs a file name");
      break;
  }
}

// Turns away combinations that the options one by one cannot.
void check_together(const PosOptions& o) {
  // Equal means both empty or both given, so this one test turns away neither and both.
  if (o.device.empty() == o.pty_link.empty()) tools::bad_usage(PROGRAM, "give either --device PATH or --pty LINK");
  // Without this the single fields would be silently ignored, since request_for returns the
  // --fields line before it looks at them.
  if (o.fields_given && (o.type_given || o.clerk_given || o.comment_given || o.card_given || o.expiry_given ||
                         o.amount_given)) {
    tools::bad_usage(PROGRAM, "--fields gives the whole line; it does not go with the single-field options");
  }
  // send_line adds the CR LF that ends the request, so a CR LF inside the text would make two
  // lines of it.
  if (o.fields.find_first_of("\r\n") != std::string::npos) tools::bad_usage(PROGRAM, "--fields must be one line");
}

}  // namespace

PosOptions parse_options(int argc, char** argv) {
  PosOptions o;
  tools::read_options(PROGRAM, usage, OPTIONS, argc, argv, [&o](const base::CommandWord& word) { take_option(word, o); });
  check_together(o);
  return o;
}

}  // namespace velmorad::pos
