// Every order of events up to a depth, through the step function in the world of
// step_model.h: the rules of the transaction hold after each step of each one.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/step_model.h"

namespace velmorad::bridge::model {
namespace {

// Deep enough for RDY, ICOK, the request, its write, ICPROCESS, the deadline, the
// time-out's look and deletion, TIMEOUT and a late answer in one sequence, with
// every other choice interleaved along the way; shallow enough for CI.
constexpr int DEFAULT_DEPTH = 19;

const char* const CHOICE_NAMES[CHOICE_COUNT] = {
    "POS_RDY", "POS_REQUEST", "POS_JUNK", "WRITE_IN_PLACE", "WRITE_FAILED", "BUSY_LOOKED",
    "BUSY_SLOW", "DEADLINE_LOOKED", "TIMEOUT_DELETION_DONE", "TIMEOUT_DELETION_REFUSED",
    "ANSWER_DELETION_DONE", "ANSWER_DELETION_REFUSED", "ANSWER_SEEN", "ANSWER_UNREADABLE",
    "AUTHORIZER_TAKES", "AUTHORIZER_ANSWERS", "PASS_NOW", "PASS_AT_DEADLINE", "PASS_AT_RETRY",
    "PORT_LOST", "PORT_BACK", "DIRECTORY_TROUBLE", "DIRECTORY_FINE", "DIRECTORY_WIPED",
    "REPLY_DELIVERED", "REPLY_NOT_DELIVERED"};

struct Known {
  uint64_t first;
  uint64_t second;
  bool operator==(const Known& other) const { return first == other.first && second == other.second; }
};
struct KnownHash {
  std::size_t operator()(const Known& k) const { return static_cast<std::size_t>(k.first); }
};

// FNV-1a, beside std::hash: two independent hashes make a collision between a
// million worlds negligible.
uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct Walk {
  // How many sequences of choices go on from a world with so many choices left:
  // the same world reached by another way has the same future.
  // Worlds are known by two 64-bit hashes of their key and the choices left.
  std::unordered_map<Known, uint64_t, KnownHash> known;
  uint64_t steps = 0;  // steps actually taken through the step function
  std::vector<Choice> path;
  std::string failure;  // the first rule broken, with the sequence that broke it
};

// The number of sequences from `w` of `depth` choices, or fewer where no choice is
// left; each rule checked after every step of each.
uint64_t walk(const World& w, int depth, Walk& state) {
  if (depth == 0) return 1;
  std::string bytes = key(w);
  bytes.push_back(static_cast<char>(depth));
  const Known memo{std::hash<std::string>{}(bytes), fnv1a(bytes)};
  const auto seen = state.known.find(memo);
  if (seen != state.known.end()) return seen->second;
  uint64_t sequences = 0;
  const ChoiceSet open = open_choices(w);
  for (int c = 0; c < CHOICE_COUNT && state.failure.empty(); ++c) {
    const Choice choice = static_cast<Choice>(c);
    if ((open & choice_bit(choice)) == 0) continue;
    World next = w;
    choose(next, choice);
    ++state.steps;
    state.path.push_back(choice);
    if (!next.violation.empty()) {
      state.failure = next.violation + " after:";
      for (Choice taken : state.path) state.failure += std::string(" ") + CHOICE_NAMES[taken];
      return 0;
    }
    sequences += walk(next, depth - 1, state);
    state.path.pop_back();
  }
  if (sequences == 0) sequences = 1;  // nothing left to choose: the sequence ends here
  state.known.emplace(memo, sequences);
  return sequences;
}

int depth_wanted() {
  const char* text = std::getenv("VELMORAD_CHECK_DEPTH");
  const int depth = text != nullptr ? std::atoi(text) : 0;
  return depth > 0 ? depth : DEFAULT_DEPTH;
}

TEST(StepChecker, EveryOrderOfEventsUpToTheDepthKeepsTheTransactionsRules) {
  World w;
  start(w);
  Walk result;
  const int depth = depth_wanted();
  const uint64_t sequences = walk(w, depth, result);
  std::printf("step checker: depth %d, %llu sequences, %zu distinct worlds, %llu steps\n", depth,
              static_cast<unsigned long long>(sequences), result.known.size(),
              static_cast<unsigned long long>(result.steps));
  RecordProperty("depth", depth);
  RecordProperty("sequences", std::to_string(sequences));
  EXPECT_EQ(result.failure, "");
  EXPECT_GT(sequences, 0u);
}

// The world itself: a path that must reach TIMEOUT does, and one in which the
// authorizer takes the request between the look and the deletion does not.
TEST(StepChecker, TheWorldReachesTheEndsItIsThereToCheck) {
  const struct {
    const char* name;
    std::vector<Choice> choices;
    bool timeout;
  } cases[] = {
      {"timed out",
       {POS_RDY, BUSY_LOOKED, REPLY_DELIVERED, POS_REQUEST, WRITE_IN_PLACE, REPLY_DELIVERED,
        PASS_AT_DEADLINE, DEADLINE_LOOKED, TIMEOUT_DELETION_DONE},
       true},
      {"taken between the look and the deletion",
       {POS_RDY, BUSY_LOOKED, REPLY_DELIVERED, POS_REQUEST, WRITE_IN_PLACE, REPLY_DELIVERED,
        PASS_AT_DEADLINE, DEADLINE_LOOKED, AUTHORIZER_TAKES, TIMEOUT_DELETION_DONE},
       false},
  };
  for (const auto& c : cases) {
    World w;
    start(w);
    for (Choice choice : c.choices) {
      ASSERT_TRUE(enabled(w, choice)) << c.name << ": " << CHOICE_NAMES[choice];
      choose(w, choice);
    }
    EXPECT_EQ(w.violation, "") << c.name;
    EXPECT_EQ(w.reply_in_flight == REPLY_TIMEOUT, c.timeout) << c.name << ": " << w.reply_in_flight;
  }
}

// The check every step's actions and the transaction go through: five digits of
// the card in a row are found wherever they stand, and nothing less is.
TEST(StepChecker, TheCardCheckFindsFiveOfItsDigitsInARowAndNothingElse) {
  const struct {
    const char* text;
    bool holds;
  } cases[] = {
      {"", false},
      {"4929123456781234", true},
      {"Transaction accepted: SALE 5.00 card 49291", true},      // at the end
      {"34567 and more text after the digits, past a word", true},  // at the start
      {"padding to a word: xxxxx12345678yyyyyyy", true},         // across words
      {"card ****1234, amount 5.00, at 12:34:56", false},
      {"4929 1234 5678 1234", false},                              // never five in a row
      {"99999 is five digits, but not the card's", false},
      {"amount 00092912", true},                                   // in a longer run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds_card(c.text), c.holds) << c.text;
    EXPECT_EQ(holds_card(std::string(c.text)), c.holds) << c.text;
  }
  // A fixed-size field is read no further than its size, nor past its NUL.
  const char field[8] = {'4', '9', '2', '9', '1', '2', '3', '4'};
  EXPECT_TRUE(holds_card(field, sizeof field));
  EXPECT_FALSE(holds_card(field, 4));
  const char ended[12] = {'x', '\0', '4', '9', '2', '9', '1', '2', '3', '4', '5', '6'};
  EXPECT_FALSE(holds_card(ended, sizeof ended));
}

}  // namespace
}  // namespace velmorad::bridge::model
