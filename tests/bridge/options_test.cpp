/*
 * Runs command lines through the option parser and checks whether the bridge would start, the exit
 * status, the options set and what is printed. A helper builds an argv as main would get it,
 * catches both output streams in memory and returns everything as one value. One table covers the
 * general options and the mistakes; a separate test covers the report options, which are refused
 * without the report itself. Every case parses afresh in the same process, so the parser must
 * carry nothing over from one call to the next.
 */
#include "bridge/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmorad::bridge {
namespace {

struct Parsed {
  OptionsResult result;
  Options options;
  std::string out;
  std::string error;
};

// Takes the words by value because it puts the program's name in front and gives the parser
// writable pointers into them.
Parsed parse(std::vector<std::string> words) {
  // This has to come before the pointers are taken: inserting moves the strings and would leave
  // earlier pointers dangling.
  words.insert(words.begin(), "velmorad");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  // As in main, argv ends with a null pointer that the count leaves out: for --check alone the
  // count is 2 and the array holds 3 pointers.
  argv.push_back(nullptr);
  Parsed parsed;
  char* out_text = nullptr;
  char* error_text = nullptr;
  std::size_t out_size = 0, error_size = 0;
  // A memory stream sets its text pointer and size only on a flush or close, so the text is read
  // after fclose. The buffer is then the caller's to free, which is why it is copied into the
  // result first.
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* error = open_memstream(&error_text, &error_size);
  parsed.result =
      parse_options(static_cast<int>(words.size()), argv.data(), parsed.options, out, error);
  std::fclose(out);
  std::fclose(error);
  parsed.out = out_text;
  parsed.error = error_text;
  std::free(out_text);
  std::free(error_text);
  return parsed;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Some rows pin down order and matching. After "--" even --check is a plain argument, --s fits
// both --settings and --since, and a bad option after --help still makes the whole line a mistake.
TEST(Options, CommandLinesAndWhatTheyGive) {
  struct {
    std::vector<std::string> words;
    bool run;
    int exit_status;
    std::string settings;
    bool check, headless;
    std::string out, error;  // parts of what is printed
  } const cases[] = {
      // No arguments: the plain start, nothing printed.
      {{}, true, 0, "VELMORAD.SET", false, false, "", ""},
      {{"--check"}, true, 0, "VELMORAD.SET", true, false, "", ""},
      {{"--headless"}, true, 0, "VELMORAD.SET", false, true, "", ""},
      {{"--settings", "/etc/velmorad/lane2.set"},
       true,
       0,
       "/etc/velmorad/lane2.set",
       false,
       false,
       "",
       ""},
      {{"--settings=lane3.set", "--check"}, true, 0, "lane3.set", true, false, "", ""},
      {{"--headless", "--settings", "a.set", "--"}, true, 0, "a.set", false, true, "", ""},
      // Unique abbreviations, as GNU programs take them.
      {{"--che", "--head"}, true, 0, "VELMORAD.SET", true, true, "", ""},
      {{"--help"}, false, 0, "VELMORAD.SET", false, false, "Usage: velmorad [OPTION]...", ""},
      {{"-h"}, false, 0, "VELMORAD.SET", false, false, "--settings FILE", ""},
      {{"--version"}, false, 0, "VELMORAD.SET", false, false, "velmorad 1.0.0\n", ""},
      {{"--check", "--help"}, false, 0, "VELMORAD.SET", true, false, "Usage:", ""},
      // Mistakes: one line saying what is wrong, one pointing at --help, status 2,
      // and the bridge does not start.
      {{"--chek"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: unrecognized option '--chek'\nTry 'velmorad --help' for more information.\n"},
      {{"-x"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: invalid option -- 'x'\nTry 'velmorad --help' for more information.\n"},
      {{"--settings"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: option '--settings' needs an argument"},
      {{"--settings="},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: --settings needs a file name"},
      {{"--version=2"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: option '--version' takes no argument\nTry 'velmorad --help' for more information.\n"},
      {{"--help=x"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: option '--help' takes no argument"},
      {{"lane2"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: unexpected argument 'lane2'"},
      {{"--", "--check"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "unexpected argument '--check'"},
      {{"--s", "x"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "velmorad: option '--s' is ambiguous"},
      {{"--help", "--bogus"},
       false,
       2,
       "VELMORAD.SET",
       false,
       false,
       "",
       "unrecognized option '--bogus'"},
  };
  for (const auto& c : cases) {
    std::string name;
    // Joins the words into a label for failures, such as " --headless --settings a.set --".
    for (const std::string& word : c.words) name += " " + word;
    const Parsed parsed = parse(c.words);
    EXPECT_EQ(parsed.result.run, c.run) << name;
    EXPECT_EQ(parsed.result.exit_status, c.exit_status) << name;
    // The options count only when the bridge is to start. In the other rows the settings, check
    // and headless columns are not compared, so the true in the "--check --help" row proves
    // nothing.
    if (c.run) {
      EXPECT_EQ(parsed.options.settings_path, c.settings) << name;
      EXPECT_EQ(parsed.options.check, c.check) << name;
      EXPECT_EQ(parsed.options.headless, c.headless) << name;
    }
    // An empty column means that nothing at all may be printed there; any other text need only
    // occur somewhere in the output.
    if (c.out.empty()) {
      EXPECT_EQ(parsed.out, "") << name;
    } else {
      EXPECT_TRUE(contains(parsed.out, c.out)) << name << ": " << parsed.out;
    }
    if (c.error.empty()) {
      EXPECT_EQ(parsed.error, "") << name;
    } else {
      EXPECT_TRUE(contains(parsed.error, c.error)) << name << ": " << parsed.error;
      // Exactly two line ends: one after the complaint and one after the pointer to --help. A row
      // that names only part of the complaint is still held to this shape.
      EXPECT_EQ(std::count(parsed.error.begin(), parsed.error.end(), '\n'), 2) << name << ": " << parsed.error;
      const std::string try_help = "\nTry 'velmorad --help' for more information.\n";
      // The smaller of the two sizes keeps the subtraction from wrapping when the message is
      // shorter than the hint. The whole message is then compared and the check fails, where
      // substr would otherwise throw.
      EXPECT_EQ(parsed.error.substr(parsed.error.size() - std::min(parsed.error.size(), try_help.size())), try_help)
          << name;
    }
  }
}

// Values are given both as the next word and after an equals sign. The --until value holds a space
// and is still one argument, since no shell splits it here.
TEST(Options, TheReportAndWhatItIsReadFor) {
  Parsed parsed = parse({"--report", "--since", "today", "--until=2026-12-20 18:00", "--lane", "lane1",
                         "--journal-directory", "/var/log/journal/remote"});
  EXPECT_TRUE(parsed.result.run);
  EXPECT_TRUE(parsed.options.report);
  EXPECT_EQ(parsed.options.report_since, "today");
  EXPECT_EQ(parsed.options.report_until, "2026-12-20 18:00");
  EXPECT_EQ(parsed.options.report_lane, "lane1");
  EXPECT_EQ(parsed.options.journal_directory, "/var/log/journal/remote");
  EXPECT_EQ(parsed.error, "");

  // The report can be asked for with no limits; the ones left out stay empty.
  parsed = parse({"--report"});
  EXPECT_TRUE(parsed.result.run);
  EXPECT_TRUE(parsed.options.report_since.empty() && parsed.options.report_lane.empty());

  // The report's parts alone would start a lane that nobody asked for.
  for (const char* part : {"--since", "--until", "--lane", "--journal-directory"}) {
    // Each part gets a value, so the refusal comes from the missing --report and not from a
    // missing argument.
    parsed = parse({part, "x"});
    EXPECT_FALSE(parsed.result.run) << part;
    EXPECT_EQ(parsed.result.exit_status, EXIT_USAGE) << part;
    EXPECT_TRUE(contains(parsed.error, "go with --report")) << part << ": " << parsed.error;
  }
}

// The --version row in the table above expects this same text with a line end, so a new version
// number has to be changed in both places.
TEST(Options, TheVersionIsTheProjects) { EXPECT_STREQ(version_text(), "velmorad 1.0.0"); }

}  // namespace
}  // namespace velmorad::bridge
