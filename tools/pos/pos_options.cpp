/*
 * Turns argv into one PosOptions, or ends the program when something is wrong. parse_options hands
 * read_options the usage printer and a callback; the callback passes an option to take_option,
 * which stores its value and, for a request field, marks it as given. Only after the whole command
 * line is read does check_together compare options with each other, because they may come in any
 * order. What the user left out keeps the default from PosOptions, and the flags later let
 * request_for tell a given field from one to generate.
 */
#include "pos/pos_options.h"

#include <cstdio>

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

// One request field from the command line: it goes between double quotes, so
// it must not hold one.
void take_field(tools::OptionReader& reader, std::string& out, bool& given) {
  out = tools::option_value(reader);
  // The flag, not the text, marks the field as given, so an empty value would be sent as "" and
  // not replaced by a generated one.
  given = true;
  // A quote inside would end the field early. As a comment, Lane "1" would be read as the field
  // Lane and an extra empty field, moving the card number out of the fourth place.
  if (out.find('"') != std::string::npos) tools::bad_usage(PROGRAM, reader.name + " must not hold a double quote");
}

// One option into the member it names, a request field checked for quotes;
// false when the option is unknown.
bool take_option(tools::OptionReader& reader, PosOptions& o) {
  if (reader.name == "--device") {
    o.device = tools::option_nonempty(reader, "--device needs a path");
  } else if (reader.name == "--pty") {
    o.pty_link = tools::option_nonempty(reader, "--pty needs a path for the link");
  } else if (reader.name == "--count") {
    o.count = tools::option_count(reader);
  } else if (reader.name == "--interval") {
    o.interval_s = tools::option_seconds(reader);
  } else if (reader.name == "--timeout") {
    o.timeout_s = tools::option_seconds(reader);
  } else if (reader.name == "--reply-timeout") {
    o.reply_timeout_s = tools::option_seconds(reader);
  } else if (reader.name == "--fields") {
    // Kept without the quote test, since a whole request line holds quotes; check_together looks
    // at it later for line breaks.
    o.fields = tools::option_value(reader);
    o.fields_given = true;
  } else if (reader.name == "--type") {
    take_field(reader, o.type, o.type_given);
  } else if (reader.name == "--clerk") {
    take_field(reader, o.clerk, o.clerk_given);
  } else if (reader.name == "--comment") {
    take_field(reader, o.comment, o.comment_given);
  } else if (reader.name == "--card") {
    take_field(reader, o.card, o.card_given);
  } else if (reader.name == "--expiry") {
    take_field(reader, o.expiry, o.expiry_given);
  } else if (reader.name == "--amount") {
    take_field(reader, o.amount, o.amount_given);
  } else if (reader.name == "--log") {
    o.log = tools::option_nonempty(reader, "--log needs a file name");
  } else {
    return false;
  }
  return true;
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
  // The callback writes into `o` by reference, so the values are in place when check_together
  // runs.
  tools::read_options(PROGRAM, usage, argc, argv, [&o](tools::OptionReader& reader) { return take_option(reader, o); });
  check_together(o);
  return o;
}

}  // namespace velmorad::pos
