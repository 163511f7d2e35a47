// What the journal hears of transactions carried out through the executor: a real
// pseudo-terminal for the POS, a real directory, the journal on standard error
// sent to a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/clock.h"
#include "bridge/executor.h"
#include "bridge/journal.h"
#include "support/test_bridge.h"

namespace velmorad::bridge {
namespace {

using testing::TestBridge;

constexpr const char* CARD = "4111111111111111";

// The journal opened on standard error, which goes to a file, for one test.
struct JournalToFile {
  // The old standard error is saved before dup2 replaces it, and the journal is opened only after
  // the swap.
  explicit JournalToFile(const std::string& file) : path(file) {
    saved = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    journal_open(JOURNAL_STDERR);
  }
  // Puts standard error back after the journal is closed, so that gtest's own messages go where
  // they went before.
  ~JournalToFile() {
    journal_close();
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  std::string text() const { return testing::read_file(path); }
  std::string path;
  int saved = -1;
};

// RDY has to come first: the link turns ready only when its ICOK has been delivered, and the
// request line needs that state.
void transaction(TestBridge& t, const std::string& request) {
  handle_pos_line(t.b(), "RDY", base::ms_clock());
  handle_pos_line(t.b(), request.c_str(), base::ms_clock());
}

TEST(TransactionJournal, EachTransactionAndItsEndWithNoMoreOfTheCardThanItsLastFour) {
  TestBridge t;
  JournalToFile journal(t.dir.file("journal"));
  const std::string request =
      std::string("\"SALE\",\"CLERK1\",\"NOTE\",\"") + CARD + "\",\"1228\",\"12.34\"";
  transaction(t, request);
  // Plays the authorizer, which takes the request file away and leaves an answer.
  unlink(t.dir.file("ICVER001.REQ").c_str());
  testing::write_file(t.dir.file("ICVER001.ANS"), "\"YAUTH42\"\r\n");
  poll_answer_file(t.b(), base::ms_clock());
  // The answer file's "\r\n" comes out as "\n", and the reply's own "\r\n" follows it.
  ASSERT_EQ(t.pos_received(), "ICOK\r\nICPROCESS\r\n\"YAUTH42\"\n\r\n");

  const std::string text = journal.text();
  EXPECT_NE(text.find("Transaction accepted: type SALE, amount 12.34, card ending 1111\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Transaction approved: code AUTH42, after "), std::string::npos) << text;
  // Looks for each of the twelve runs of five digits in the sixteen; the four that may be shown
  // are too short to match.
  for (std::size_t i = 0; i + 5 <= std::strlen(CARD); ++i) {
    EXPECT_EQ(text.find(std::string(CARD, i, 5)), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("CLERK1"), std::string::npos) << "nothing else of the line";
  EXPECT_EQ(text.find("1228"), std::string::npos) << "nothing else of the line";
}

TEST(TransactionJournal, ARequestFileNotWrittenNamesThePathAndTheReason) {
  testing::TempDir missing;
  const std::string directory = missing.path + "/gone/";
  TestBridge t(&directory);
  JournalToFile journal(t.dir.file("journal"));
  // Set by hand, since RDY would not lead here: a directory that cannot be looked at counts as
  // busy.
  t.b().transaction.link_state = LINK_READY;
  handle_pos_line(t.b(), "\"SALE\",\"C\"", base::ms_clock());
  ASSERT_EQ(t.pos_received(), "ERR\r\n");
  EXPECT_NE(journal.text().find("Request file not written: " + directory +
                                "ICVER001.REQ: No such file or directory\n"),
            std::string::npos)
      << journal.text();
}

}  // namespace
}  // namespace velmorad::bridge
