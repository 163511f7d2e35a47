#include "exchange/looks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/paths.h"
#include "support/support.h"

namespace velmorad::exchange {
namespace {

using Names = std::vector<std::string>;

// A temporary transaction directory and its exchange paths.
struct Directory {
  testing::TempDir dir;
  ExchangePaths paths;
  // The closing slash makes the path a prefix for names inside the directory; without it the
  // exchange files would land beside it.
  Directory() { build_exchange_paths(paths, (dir.path + "/").c_str()); }
  std::string file(const std::string& name) const { return dir.file(name); }
  void put(const std::string& name, const std::string& bytes = "x") const {
    testing::write_file(file(name), bytes);
  }
  // ASSERT_EQ returns from this helper only, so after a failed mkfifo the test is marked as failed
  // but its body goes on. The same holds for the link and subdirectory helpers.
  void fifo(const std::string& name) const { ASSERT_EQ(mkfifo(file(name).c_str(), 0600), 0); }
  void link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), file(name).c_str()), 0);
  }
  void subdirectory(const std::string& name) const { ASSERT_EQ(mkdir(file(name).c_str(), 0700), 0); }
  void unrelated(int count) const {
    for (int i = 0; i < count; ++i) put("OTHER" + std::to_string(i) + ".DAT");
  }
  // Compared as a whole vector, so the order counts as well: the expected lists put upper-case
  // names before lower-case ones.
  Names names() const { return testing::list_directory(dir.path); }
};

enum Entry { REGULAR, FIFO, LINK, SUBDIRECTORY };

void make_entry(const Directory& d, const char* name, Entry entry) {
  switch (entry) {
    case REGULAR: d.put(name); break;
    case FIFO: d.fifo(name); break;
    // The busy test creates OTHER.DAT first, so this link leads to a regular file. It is turned
    // down for being a link, not for dangling.
    case LINK: d.link(name, d.file("OTHER.DAT")); break;
    case SUBDIRECTORY: d.subdirectory(name); break;
  }
}

// Only a regular file under one of the three own names answers without a listing. Each case that
// is not busy needs one, since other spellings and extensions can be ruled out no other way.
struct BusyCase {
  const char* what;
  const char* name;  // nullptr: an empty directory
  Entry entry;
  bool busy;
  bool listed;  // the answer needed the listing
};

TEST(BusyLook, FindsRegularExchangeFilesOnly) {
  const BusyCase cases[] = {
      {"empty directory", nullptr, REGULAR, false, true},
      {"own hold file", "ICVER001.HLD", REGULAR, true, false},
      {"own request file", "ICVER001.REQ", REGULAR, true, false},
      {"own answer file", "ICVER001.ANS", REGULAR, true, false},
      {"hold file in other letters", "icver001.hld", REGULAR, true, true},
      {"another extension", "ICVER001.TMP", REGULAR, true, true},
      {"no extension", "ICVER001", REGULAR, true, true},
      {"a FIFO as hold file", "ICVER001.HLD", FIFO, false, true},
      {"a link as hold file", "ICVER001.HLD", LINK, false, true},
      {"a directory by an exchange name", "ICVER001.D", SUBDIRECTORY, false, true},
      {"hidden name", ".ICVER001.HLD", REGULAR, false, true},
      {"another lane's name", "ICVER002.HLD", REGULAR, false, true},
  };
  // Through the path, and in a descriptor of the directory (the worker's way).
  for (bool in_descriptor : {false, true}) {
    for (const BusyCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (in_descriptor ? ", in a descriptor" : ", by path"));
      Directory d;
      d.put("OTHER.DAT");
      if (c.name) make_entry(d, c.name, c.entry);
      // -1 means no descriptor, and the look then goes through the path. Both ways must give the
      // same answers for every row.
      const int fd = in_descriptor ? open_directory(d.paths) : -1;
      if (in_descriptor) {
        ASSERT_GE(fd, 0);
      }
      // A new listing for each case, so none can be answered from names read in the case before.
      ExchangeListing listing;
      BusyLook look = look_busy(d.paths, listing, 1000, LISTING_MAX_AGE_MS, fd);
      if (fd >= 0) close(fd);
      EXPECT_EQ(look.error, 0);
      EXPECT_EQ(look.busy, c.busy);
      EXPECT_EQ(look.listed, c.listed);
      if (c.busy) {
        EXPECT_EQ(look.name, c.name);
      }
    }
  }
}

// The descriptor names the directory it was opened on: its identity is the
// path's until another directory takes the path.
TEST(BusyLook, ADirectoryDescriptorKnowsWhichDirectoryItIs) {
  Directory d;
  const int fd = open_directory(d.paths);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(same_directory_identity(directory_identity_of(fd), look_directory_identity(d.paths)));
  // The renamed directory stays alive and the descriptor still leads to it, so the new directory
  // cannot be given the same inode number.
  ASSERT_EQ(rename(d.dir.path.c_str(), (d.dir.path + ".old").c_str()), 0);
  ASSERT_EQ(mkdir(d.dir.path.c_str(), 0700), 0);
  EXPECT_FALSE(same_directory_identity(directory_identity_of(fd), look_directory_identity(d.paths)));
  close(fd);
  rmdir(d.dir.path.c_str());
  // Put back under its first name, so that the temporary directory's owner finds it where it was
  // made.
  ASSERT_EQ(rename((d.dir.path + ".old").c_str(), d.dir.path.c_str()), 0);
}

TEST(BusyLook, ListsAtMostOncePerMaximumAge) {
  Directory d;
  ExchangeListing listing;
  // The first look lists at time 0, and the ages below count from there. An age of exactly
  // LISTING_MAX_AGE_MS still counts as fresh; one millisecond more does not.
  EXPECT_TRUE(look_busy(d.paths, listing, 0).listed);
  d.put("ICVER001.TMP");
  // Within the age the listing stands: the new extension is not seen yet ...
  BusyLook look = look_busy(d.paths, listing, LISTING_MAX_AGE_MS);
  EXPECT_FALSE(look.listed);
  EXPECT_FALSE(look.busy);
  // ... but an own name is looked up at that moment, whatever the listing's age.
  d.put("ICVER001.HLD");
  EXPECT_TRUE(look_busy(d.paths, listing, LISTING_MAX_AGE_MS).busy);
  ASSERT_EQ(unlink(d.file("ICVER001.HLD").c_str()), 0);
  // Past the age: one listing, and the extension is found.
  look = look_busy(d.paths, listing, LISTING_MAX_AGE_MS + 1);
  EXPECT_TRUE(look.listed);
  EXPECT_TRUE(look.busy);
  EXPECT_EQ(look.name, "ICVER001.TMP");
  // A listed name that went away since is checked by its own look-up.
  ASSERT_EQ(unlink(d.file("ICVER001.TMP").c_str()), 0);
  // This listing is only 1 ms old and still holds ICVER001.TMP. The name alone does not make the
  // lane busy: the file must be there at the moment of the look.
  look = look_busy(d.paths, listing, LISTING_MAX_AGE_MS + 2);
  EXPECT_FALSE(look.listed);
  EXPECT_FALSE(look.busy);
}

TEST(BusyLook, UnrelatedFilesCostNoLookUps) {
  Directory d;
  d.unrelated(10000);
  d.put("icver001.hld");
  ExchangeListing listing;
  BusyLook look = look_busy(d.paths, listing, 0);
  EXPECT_TRUE(look.busy);
  // A lower bound, because reading a directory can also yield the "." and ".." entries. All
  // entries are read, but only the exchange name is kept.
  EXPECT_GE(listing.entries_read, 10001u);
  EXPECT_EQ(listing.names, Names{"icver001.hld"});
  // Three own look-ups, the listing, the one exchange name it held.
  EXPECT_EQ(look.calls, 5u);
  look = look_busy(d.paths, listing, 1);
  EXPECT_FALSE(look.listed);
  // One call less than before: three own look-ups and the one kept name, with no listing. The
  // 10000 other files add nothing to the count.
  EXPECT_EQ(look.calls, 4u);
}

TEST(BusyLook, ADirectoryThatCannotBeLookedAtIsAnError) {
  testing::TempDir dir;
  // A path through a link that loops: no look-up can get there.
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.file("loop") + "/").c_str());
  ExchangeListing listing;
  BusyLook look = look_busy(paths, listing, 0);
  EXPECT_EQ(look.error, ELOOP);
  EXPECT_EQ(look_answer(paths, &listing.names).state, SEEN_FAILED);
  EXPECT_EQ(look_exchange_file(paths, FILE_HOLD, nullptr).error, ELOOP);
}

TEST(BusyLook, AMissingDirectoryHoldsNothing) {
  testing::TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.file("gone") + "/").c_str());
  ExchangeListing listing;
  BusyLook look = look_busy(paths, listing, 0);
  EXPECT_FALSE(look.busy);
  EXPECT_EQ(look.error, ENOENT);  // from the listing: the directory itself is not there
}

// The expected line keeps its LF if the file had one, so a line cut off by Ctrl-Z or by its length
// can be told from one that was ended.
struct AnswerCase {
  const char* what;
  std::string bytes;
  AnswerSeenState state;
  std::string line;
};

TEST(AnswerLook, FirstLineAsADosTextFileGivesIt) {
  // 300 characters with no line end: the first 254 already make a complete line, and the other 46
  // are left out of it.
  const std::string long_line(300, 'A');
  const AnswerCase cases[] = {
      {"CR LF line", "\"YOK\"\r\n\"second\"\r\n", SEEN_COMPLETE, "\"YOK\"\n"},
      {"LF line", "\"NBAD\"\n", SEEN_COMPLETE, "\"NBAD\"\n"},
      {"no line end yet", "\"YPART", SEEN_PARTIAL, "\"YPART"},
      {"empty", "", SEEN_PARTIAL, ""},
      {"Ctrl-Z ends the file", "\"Y\x1A\"rest\"\n", SEEN_COMPLETE, "\"Y"},
      {"Ctrl-Z first", "\x1A\n", SEEN_COMPLETE, ""},
      {"254 characters make a line", long_line, SEEN_COMPLETE, long_line.substr(0, 254)},
      {"CR inside dropped", "\"Y\rOK\"\r\r\n", SEEN_COMPLETE, "\"YOK\"\n"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    Directory d;
    d.put("ICVER001.ANS", c.bytes);
    AnswerSeen seen = look_answer(d.paths, nullptr);
    EXPECT_EQ(seen.state, c.state);
    // Built from the length, so the comparison covers just the bytes that the look reports.
    EXPECT_EQ(std::string(seen.line, seen.length), c.line);
    EXPECT_EQ(seen.name, "ICVER001.ANS");
    if (c.state == SEEN_PARTIAL) {
      // A partial answer also carries the file's size, which the settling rule compares between
      // looks. The unfinished "YPART line, with its opening quote, gives 6.
      EXPECT_EQ(seen.file.size, static_cast<int64_t>(c.bytes.size()));
    }
  }
}

TEST(AnswerLook, NeverOpensALinkOrFifo) {
  Directory d;
  // The target holds a complete answer line, so following the link would show up as SEEN_COMPLETE
  // instead of SEEN_NONE.
  d.put("SECRET", "\"Ysecret\"\n");
  d.link("ICVER001.ANS", d.file("SECRET"));
  EXPECT_EQ(look_answer(d.paths, nullptr).state, SEEN_NONE);
  ASSERT_EQ(unlink(d.file("ICVER001.ANS").c_str()), 0);
  // A FIFO with no writer: opening it for reading without O_NONBLOCK would hang.
  d.fifo("ICVER001.ANS");
  EXPECT_EQ(look_answer(d.paths, nullptr).state, SEEN_NONE);
}

TEST(AnswerLook, OtherLettersComeFromTheListing) {
  Directory d;
  d.put("icver001.ans", "\"YLOW\"\n");
  // With no names passed, only the own spelling is tried, so a lower-case answer stays unseen
  // until a listing supplies its name.
  EXPECT_EQ(look_answer(d.paths, nullptr).state, SEEN_NONE);
  ExchangeListing listing;
  ASSERT_EQ(list_exchange_names(d.paths, listing, 0), 0);
  AnswerSeen seen = look_answer(d.paths, &listing.names);
  EXPECT_EQ(seen.state, SEEN_COMPLETE);
  EXPECT_EQ(seen.name, "icver001.ans");
  // The own spelling goes first when both are there.
  d.put("ICVER001.ANS", "\"YUP\"\n");
  ASSERT_EQ(list_exchange_names(d.paths, listing, 0), 0);
  // The order in which a directory yields its entries is not fixed, so the choice between two
  // spellings must not depend on it.
  EXPECT_EQ(look_answer(d.paths, &listing.names).name, "ICVER001.ANS");
}

TEST(FileLook, OneExchangeFileByItsNameOrAnotherSpelling) {
  struct Case {
    const char* what;
    const char* name;
    Entry entry;
    bool with_names;
    bool present;
  };
  const Case cases[] = {
      {"own name", "ICVER001.REQ", REGULAR, false, true},
      {"other letters, names given", "icver001.req", REGULAR, true, true},
      {"other letters, no names", "icver001.req", REGULAR, false, false},
      {"a FIFO", "ICVER001.REQ", FIFO, true, false},
      {"a directory", "ICVER001.REQ", SUBDIRECTORY, true, false},
      {"another file", "ICVER001.HLD", REGULAR, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Directory d;
    make_entry(d, c.name, c.entry);
    ExchangeListing listing;
    // Listed for every case, even where the names are then held back. The two lower-case rows thus
    // differ only in the argument passed.
    ASSERT_EQ(list_exchange_names(d.paths, listing, 0), 0);
    FileLook look = look_exchange_file(d.paths, FILE_REQUEST, c.with_names ? &listing.names : nullptr);
    // A FIFO, a directory or no file at all is an ordinary "not present", never an error.
    EXPECT_EQ(look.error, 0);
    EXPECT_EQ(look.present, c.present);
    if (c.present) {
      EXPECT_EQ(look.name, c.name);
    }
  }
}

// When a line without its LF counts as complete: at once for a writer known to be
// done; after the short wait for one that ends as the answer's form does and
// nobody is known to hold open; after the long one for anything else.
TEST(AnswerSettle, TheWaitFollowsTheLinesEndAndTheWriter) {
  const struct {
    const char* line;
    WriterState writer;
    int64_t wait_ms;
  } cases[] = {
      {"\"Y0000\"", WRITER_UNKNOWN, ANSWER_SETTLE_MS},
      {"\"NCARD EXPIRED\"", WRITER_UNKNOWN, ANSWER_SETTLE_MS},
      {"\"Y\"", WRITER_UNKNOWN, ANSWER_SETTLE_MS},           // the shortest whole form
      {"\"Y0000", WRITER_UNKNOWN, ANSWER_OPEN_SETTLE_MS},     // cut before its closing quote
      {"\"", WRITER_UNKNOWN, ANSWER_OPEN_SETTLE_MS},          // a lone opening quote
      {"\"\"", WRITER_UNKNOWN, ANSWER_OPEN_SETTLE_MS},        // no status letter
      {"Y0000\"", WRITER_UNKNOWN, ANSWER_OPEN_SETTLE_MS},     // no opening quote
      {"", WRITER_UNKNOWN, ANSWER_OPEN_SETTLE_MS},             // nothing written yet
      {"\"Y0000\"", WRITER_OPEN, ANSWER_OPEN_SETTLE_MS},      // its writer may add the LF yet
      {"\"Y0000", WRITER_OPEN, ANSWER_OPEN_SETTLE_MS},
      {"\"Y0000", WRITER_DONE, 0},                            // closed or renamed in
      {"", WRITER_DONE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line ") + c.line + ", writer " + std::to_string(c.writer));
    EXPECT_EQ(answer_settle_wait_ms(c.line, std::strlen(c.line), c.writer), c.wait_ms);
  }
}

struct SettleStep {
  int64_t at_ms;
  const char* line;  // what the look read; the file's size follows it
  WriterState writer;
  bool complete;
  int64_t due_ms;
};

TEST(AnswerSettle, UnchangedFileOrAWriterDone) {
  const int64_t LONG = ANSWER_OPEN_SETTLE_MS;
  const std::vector<std::vector<SettleStep>> runs = {
      // Looks only, the line in its whole form: 200 ms unchanged.
      {{0, "\"YOK\"", WRITER_UNKNOWN, false, 200}, {199, "\"YOK\"", WRITER_UNKNOWN, false, 200},
       {200, "\"YOK\"", WRITER_UNKNOWN, true, -1}},
      // Cut in its text, then finished: the wait starts again at the change, short
      // once the closing quote is there.
      {{0, "\"YO", WRITER_UNKNOWN, false, LONG}, {150, "\"YOK\"", WRITER_UNKNOWN, false, 350},
       {349, "\"YOK\"", WRITER_UNKNOWN, false, 350}, {350, "\"YOK\"", WRITER_UNKNOWN, true, -1}},
      // A writer that pauses in its text for longer than the short wait.
      {{0, "\"Y0000", WRITER_UNKNOWN, false, LONG}, {600, "\"Y0000", WRITER_UNKNOWN, false, LONG},
       {LONG, "\"Y0000", WRITER_UNKNOWN, true, -1}},
      // Events say the writer closed it or renamed it in: at once.
      {{0, "\"YO", WRITER_DONE, true, -1}},
      {{0, "\"YO", WRITER_UNKNOWN, false, LONG}, {10, "\"YO", WRITER_DONE, true, -1}},
      // Still open for writing: the long wait, whatever its end.
      {{0, "\"YOK\"", WRITER_OPEN, false, LONG}, {LONG, "\"YOK\"", WRITER_OPEN, true, -1}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    AnswerSettle settle;
    for (const SettleStep& step : runs[r]) {
      AnswerSeen seen;
      seen.state = SEEN_PARTIAL;
      seen.length = std::strlen(step.line);
      std::memcpy(seen.line, step.line, seen.length);
      seen.file.known = true;
      seen.file.inode = 7;
      seen.file.size = static_cast<int64_t>(seen.length);
      SettleVerdict verdict = answer_settle(settle, seen, step.at_ms, step.writer);
      EXPECT_EQ(verdict.complete, step.complete) << "at " << step.at_ms;
      EXPECT_EQ(verdict.due_ms, step.due_ms) << "at " << step.at_ms;
    }
  }
}

DeleteResult result_for(const DeleteReport& report, const std::string& name) {
  for (const DeletedFile& file : report.files) {
    if (file.name == name) return file.result;
  }
  // Stands for a name missing from the report, so that a test comparing it with an expected result
  // fails there.
  return static_cast<DeleteResult>(-1);
}

TEST(DeleteExchangeFiles, RemovesTheNamesThereWhateverTheirCase) {
  for (bool from_names : {false, true}) {
    SCOPED_TRACE(from_names ? "names given" : "listing made");
    Directory d;
    d.put("ICVER001.REQ");
    d.put("icver001.hld");
    d.put("ICVER001.Hld");
    // Two spellings of one name side by side need a file system that tells upper from lower case.
    d.fifo("icver001.req");
    d.put("ICVER001.ANS");
    d.put("ICVER001.TMP");
    d.put("OTHER.DAT");
    ExchangeListing listing;
    ASSERT_EQ(list_exchange_names(d.paths, listing, 0), 0);
    DeleteReport report =
        delete_exchange_files(d.paths, FILE_REQUEST | FILE_HOLD, from_names ? &listing.names : nullptr);
    // Skipping the FIFO and finding no ICVER001.HLD both leave the report clean. An own name is
    // reported even when it is not there, as DELETE_GONE.
    EXPECT_TRUE(delete_report_clean(report));
    EXPECT_EQ(result_for(report, "ICVER001.REQ"), DELETE_DONE);
    EXPECT_EQ(result_for(report, "icver001.req"), DELETE_SKIPPED);
    EXPECT_EQ(result_for(report, "ICVER001.HLD"), DELETE_GONE);
    EXPECT_EQ(result_for(report, "icver001.hld"), DELETE_DONE);
    EXPECT_EQ(result_for(report, "ICVER001.Hld"), DELETE_DONE);
    // What was not meant stays.
    EXPECT_EQ(d.names(), (Names{"ICVER001.ANS", "ICVER001.TMP", "OTHER.DAT", "icver001.req"}));
  }
}

// A name the caller's view has already found a regular file is unlinked without a
// look of its own; every other name is looked at first, and a link or FIFO stays.
TEST(DeleteExchangeFiles, NamesFoundRegularAreUnlinkedWithoutALook) {
  Directory d;
  d.put("ICVER001.ANS");
  d.put("icver001.ans");
  d.fifo("ICVER001.Ans");
  const Names names{"ICVER001.ANS", "icver001.ans", "ICVER001.Ans"};
  const Names regular{"ICVER001.ANS"};
  DeleteReport report = delete_exchange_files(d.paths, FILE_ANSWER, &names, &regular);
  EXPECT_TRUE(delete_report_clean(report));
  EXPECT_EQ(result_for(report, "ICVER001.ANS"), DELETE_DONE);
  EXPECT_EQ(result_for(report, "icver001.ans"), DELETE_DONE);
  EXPECT_EQ(result_for(report, "ICVER001.Ans"), DELETE_SKIPPED);
  EXPECT_EQ(report.calls, 1u + 2u + 1u);  // unlink; lstat, unlink; lstat
  EXPECT_EQ(d.names(), (Names{"ICVER001.Ans"}));

  // Gone already when its turn came: gone, as after a look.
  report = delete_exchange_files(d.paths, FILE_ANSWER, &names, &regular);
  EXPECT_TRUE(delete_report_clean(report));
  EXPECT_EQ(result_for(report, "ICVER001.ANS"), DELETE_GONE);
}

// The permission bits, or with `with_type` the whole mode.
mode_t file_mode(const std::string& path, bool with_type = false) {
  struct stat st {};
  // lstat looks at a link itself, so a request that was still a link would not pass for the
  // regular file behind it. A failure gives 0, which none of the expected modes equals.
  if (lstat(path.c_str(), &st) != 0) return 0;
  return with_type ? st.st_mode : (st.st_mode & 07777);
}

TEST(WriteRequest, StoresLfAsCrLfUnderTheProcessUmask) {
  Directory d;
  // The umask belongs to the whole process, so it is changed only around the call that reads it.
  // 027 takes group write and all rights of others from 0666, which leaves 0640.
  mode_t before = umask(027);
  mode_t mode = request_file_mode();
  umask(before);
  EXPECT_EQ(mode, 0640u);
  const std::string line = "\"A\"\n\"B\",\"4111111111111111\"";
  RequestWrite written = write_request(d.paths, line.data(), line.size(), mode, nullptr);
  EXPECT_EQ(written.error, 0) << written.step;
  EXPECT_EQ(written.name, "ICVER001.REQ");
  // Only the LF inside the text gained a CR; no line end is added after the last field.
  EXPECT_EQ(testing::read_file(d.file("ICVER001.REQ")), "\"A\"\r\n\"B\",\"4111111111111111\"");
  EXPECT_EQ(file_mode(d.file("ICVER001.REQ")), 0640u);
  EXPECT_EQ(d.names(), Names{"ICVER001.REQ"});  // no temporary file left
}

TEST(WriteRequest, LongLinesGoOutWhole) {
  Directory d;
  // The line feeds double while the rest does not: 600 characters in, 300 * 2 + 300 = 900 bytes
  // out.
  const std::string line = std::string(300, '\n') + std::string(300, 'x');
  RequestWrite written = write_request(d.paths, line.data(), line.size(), 0600, nullptr);
  ASSERT_EQ(written.error, 0) << written.step;
  std::string expected;
  for (char c : line) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(testing::read_file(d.file("ICVER001.REQ")), expected);
}

TEST(WriteRequest, ReplacesARequestOfOtherLettersAndALink) {
  Directory d;
  d.put("icver001.req", "old");
  ExchangeListing listing;
  ASSERT_EQ(list_exchange_names(d.paths, listing, 0), 0);
  RequestWrite written = write_request(d.paths, "\"N\"", 3, 0600, &listing.names);
  ASSERT_EQ(written.error, 0) << written.step;
  // The spelling already in the directory is taken over. Writing under the own name would leave
  // two request files, the old one among them.
  EXPECT_EQ(written.name, "icver001.req");
  EXPECT_EQ(d.names(), Names{"icver001.req"});
  EXPECT_EQ(testing::read_file(d.file("icver001.req")), "\"N\"");

  Directory e;
  e.put("TARGET", "keep");
  e.link("ICVER001.REQ", e.file("TARGET"));
  ASSERT_EQ(write_request(e.paths, "\"L\"", 3, 0600, nullptr).error, 0);
  EXPECT_EQ(testing::read_file(e.file("TARGET")), "keep");
  // The link itself was replaced by a new regular file, and the file it led to keeps its text.
  EXPECT_EQ(file_mode(e.file("ICVER001.REQ")), 0600u);
  EXPECT_TRUE(S_ISREG(file_mode(e.file("ICVER001.REQ"), true)));
}

TEST(WriteRequest, AFailedRenameLeavesNoTemporaryFile) {
  Directory d;
  // A regular file cannot be renamed over a directory, so the write gets as far as its last step
  // and then has to remove its temporary file.
  d.subdirectory("ICVER001.REQ");
  RequestWrite written = write_request(d.paths, "\"A\"", 3, 0600, nullptr);
  EXPECT_NE(written.error, 0);
  EXPECT_STREQ(written.step, "rename");
  EXPECT_EQ(d.names(), Names{"ICVER001.REQ"});
}

// As root a read-only directory stops nothing, so these run in a child that gives
// root up first; the child reports through its exit status.
constexpr int CHILD_SKIP = 77;
constexpr uid_t NOBODY = 65534;

int run_as_nobody(const std::string& directory, int (*body)(const ExchangePaths&)) {
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (geteuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(CHILD_SKIP);
    // Checks that the directory really refuses this user; otherwise the failures expected below
    // would not come.
    if (access(directory.c_str(), W_OK) == 0) _exit(CHILD_SKIP);
    ExchangePaths paths;
    build_exchange_paths(paths, (directory + "/").c_str());
    // _exit ends the child here, so it never returns into the test and runs the rest of it a
    // second time.
    _exit(body(paths));
  }
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all give -1, which is neither a
  // pass nor a skip.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                               : -1;
}

// Each return code names the check that failed: 1 the write, 2 and 3 the deletion, 4 the answer
// look. gtest assertions made in the child would not reach the parent's result.
int read_only_directory_checks(const ExchangePaths& paths) {
  RequestWrite written = write_request(paths, "\"A\"", 3, 0600, nullptr);
  if (written.error != EACCES || std::string(written.step) != "create") return 1;
  DeleteReport report = delete_exchange_files(paths, FILE_REQUEST | FILE_HOLD, nullptr);
  if (delete_report_clean(report)) return 2;
  bool hold_failed = false;
  for (const DeletedFile& file : report.files) {
    // Only the hold file is looked for, because no request file exists here whose removal could be
    // refused.
    hold_failed = hold_failed || (file.name == "ICVER001.HLD" && file.result == DELETE_FAILED &&
                                  file.error == EACCES);
  }
  if (!hold_failed) return 3;
  AnswerSeen seen = look_answer(paths, nullptr);
  if (seen.state != SEEN_UNREADABLE || seen.error != EACCES) return 4;
  return 0;
}

TEST(ReadOnlyDirectory, FailuresComeBackWithTheirErrno) {
  Directory d;
  d.put("ICVER001.HLD");
  d.put("ICVER001.ANS", "\"Y\"\n");
  // Mode 0 stops the answer from being opened, while the directory's 0555 still lets it be found.
  // That gives SEEN_UNREADABLE rather than SEEN_NONE.
  ASSERT_EQ(chmod(d.file("ICVER001.ANS").c_str(), 0), 0);
  ASSERT_EQ(chmod(d.dir.path.c_str(), 0555), 0);
  int result = run_as_nobody(d.dir.path, read_only_directory_checks);
  // Write permission comes back before the skip or any check, so the temporary directory can be
  // emptied on every way out.
  chmod(d.dir.path.c_str(), 0755);
  if (result == CHILD_SKIP) GTEST_SKIP() << "cannot make a directory that refuses changes";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(d.names(), (Names{"ICVER001.ANS", "ICVER001.HLD"}));
}

TEST(DirectoryIdentity, ASwappedDirectoryIsAnotherOne) {
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("b").c_str(), 0700), 0);
  ASSERT_EQ(symlink("a", dir.file("lane").c_str()), 0);
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.file("lane") + "/").c_str());
  DirectoryIdentity first = look_directory_identity(paths, true);
  ASSERT_EQ(first.error, 0);
  // Expects the temporary directory to lie on a local file system.
  EXPECT_TRUE(file_system_reports_changes(first.fs_type));
  EXPECT_TRUE(same_directory_identity(first, look_directory_identity(paths)));
  // The link now leads to the other directory.
  ASSERT_EQ(symlink("b", dir.file("lane.new").c_str()), 0);
  // Renaming over the old link swaps it in one step, so the path leads to one directory or the
  // other at every moment.
  ASSERT_EQ(rename(dir.file("lane.new").c_str(), dir.file("lane").c_str()), 0);
  EXPECT_FALSE(same_directory_identity(first, look_directory_identity(paths)));
  ASSERT_EQ(unlink(dir.file("lane").c_str()), 0);
  EXPECT_EQ(look_directory_identity(paths).error, ENOENT);
  // Something does exist at the path now, but it is not a directory, and that has its own errno
  // apart from a missing path.
  testing::write_file(dir.file("lane"), "");
  EXPECT_EQ(look_directory_identity(paths).error, ENOTDIR);
}

TEST(FileSystems, NetworkAndUserSpaceOnesDoNotReportChanges) {
  // On a network file system, changes made by other machines raise no local events, so a view
  // relying on events would miss them. The numbers follow no pattern: 0xFF534D42 and 0x9123683E
  // both have the top bit set, yet their answers differ.
  const std::pair<uint32_t, bool> cases[] = {
      {0xEF53u, true},        // ext4
      {0x01021994u, true},    // tmpfs
      {0x58465342u, true},    // xfs
      {0x6969u, false},       // NFS
      {0xFF534D42u, false},   // CIFS
      {0xFE534D42u, false},   // SMB2
      {0x65735546u, false},   // FUSE
      {0x01021997u, false},   // 9P
      {0x517Bu, false},       // SMB
      {0x00C36400u, false},   // CEPH
      {0x9123683Eu, true},    // btrfs
  };
  for (const auto& [type, local] : cases) {
    EXPECT_EQ(file_system_reports_changes(type), local) << std::hex << type;
  }
}

}  // namespace
}  // namespace velmorad::exchange
