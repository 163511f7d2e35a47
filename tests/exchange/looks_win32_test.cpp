#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/win32_calls.h"
#include "exchange/looks.h"
#include "support/win32_support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;

// A transaction directory of its own, and its exchange paths.
struct Directory {
  TempDir dir;
  ExchangePaths paths;
  Directory() { build_exchange_paths(paths, (dir.path + "/").c_str()); }
  std::string file(const std::string& name) const { return dir.path + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const { testing::write_file(file(name), bytes); }
  void folder(const std::string& name) const { EXPECT_TRUE(testing::make_directory(file(name))); }
  // Every name in the folder, hidden ones too.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileW(base::wide_from_utf8(dir.path + "/*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
      const std::string name = base::utf8_from_wide(entry.cFileName);
      if (name != "." && name != "..") found.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
  }
};

// Opens `path` as a writer that shares nothing with anyone, as some programs do.
struct HeldFile {
  HANDLE file;
  explicit HeldFile(const std::string& path)
      : file(CreateFileW(base::wide_from_utf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
  }
  ~HeldFile() { CloseHandle(file); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
};

TEST(LooksWin32, TheBusyLookFindsRegularExchangeFilesInAnySpelling) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool busy;
    std::string name;
  } cases[] = {
      {"nothing", {}, {}, false, ""},
      {"the request", {"ICVER001.REQ"}, {}, true, "ICVER001.REQ"},
      {"the answer in small letters, as spelled", {"icver001.ans"}, {}, true, "icver001.ans"},
      {"the hold file", {"ICVER001.HLD"}, {}, true, "ICVER001.HLD"},
      {"another extension, from the listing", {"ICVER001.TMP"}, {}, true, "ICVER001.TMP"},
      {"no extension", {"ICVER001"}, {}, true, "ICVER001"},
      {"a folder by the request's name", {}, {"ICVER001.REQ"}, false, ""},
      {"a hidden temporary name", {".ICVER001.REQ.abc123"}, {}, false, ""},
      {"other names", {"ICVER002.REQ", "README.TXT"}, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Directory d;
    for (const std::string& name : c.files) d.put(name, "x");
    for (const std::string& name : c.folders) d.folder(name);
    ExchangeListing listing;
    const BusyLook look = look_busy(d.paths, listing, 0);
    EXPECT_EQ(look.error, 0);
    EXPECT_EQ(look.busy, c.busy);
    EXPECT_EQ(look.name, c.name);
  }
}

TEST(LooksWin32, AMissingDirectoryHoldsNothingAndSaysSo) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/gone/").c_str());
  ExchangeListing listing;
  const BusyLook look = look_busy(paths, listing, 0);
  EXPECT_FALSE(look.busy);
  EXPECT_EQ(look.error, ENOENT);  // from the listing: the directory itself is not there
  EXPECT_EQ(look_answer(paths, nullptr).state, SEEN_NONE);
  EXPECT_EQ(look_directory_identity(paths).error, ENOENT);
}

TEST(LooksWin32, TheAnswersFirstLineAsADosTextFileGivesIt) {
  const std::string long_line(300, 'A');
  const struct {
    const char* what;
    std::string bytes;
    AnswerSeenState state;
    std::string line;
  } cases[] = {
      {"CR LF line", "\"YOK\"\r\n\"second\"\r\n", SEEN_COMPLETE, "\"YOK\"\n"},
      {"LF line", "\"NBAD\"\n", SEEN_COMPLETE, "\"NBAD\"\n"},
      {"no line end yet", "\"YPART", SEEN_PARTIAL, "\"YPART"},
      {"empty", "", SEEN_PARTIAL, ""},
      {"Ctrl-Z ends the file", "\"Y\x1A\"rest\"\n", SEEN_COMPLETE, "\"Y"},
      {"254 characters make a line", long_line, SEEN_COMPLETE, long_line.substr(0, 254)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Directory d;
    d.put("ICVER001.ANS", c.bytes);
    const AnswerSeen seen = look_answer(d.paths, nullptr);
    EXPECT_EQ(seen.state, c.state);
    EXPECT_EQ(std::string(seen.line, seen.length), c.line);
    EXPECT_EQ(seen.name, "ICVER001.ANS");
    EXPECT_TRUE(seen.file.known);
    if (c.state == SEEN_PARTIAL) {
      EXPECT_EQ(seen.file.size, static_cast<int64_t>(c.bytes.size()));
    }
    const AnswerSeen named = read_answer_named(d.paths, "ICVER001.ANS");
    EXPECT_EQ(std::string(named.line, named.length), c.line);
  }
}

// Found without case, as the directory spells it; a folder by its name is none;
// one whose writer shares nothing is not an answer yet, and no failure either.
TEST(LooksWin32, AnAnswerIsARegularFileItsWriterLetsBeRead) {
  Directory d;
  d.put("icver001.ans", "\"YLOW\"\n");
  AnswerSeen seen = look_answer(d.paths, nullptr);
  EXPECT_EQ(seen.state, SEEN_COMPLETE);
  EXPECT_EQ(seen.name, "icver001.ans");
  {
    HeldFile writer(d.file("icver001.ans"));
    seen = look_answer(d.paths, nullptr);
    EXPECT_EQ(seen.state, SEEN_NONE);
  }
  EXPECT_EQ(look_answer(d.paths, nullptr).state, SEEN_COMPLETE);

  Directory other;
  other.folder("ICVER001.ANS");
  EXPECT_EQ(look_answer(other.paths, nullptr).state, SEEN_NONE);
}

TEST(LooksWin32, TheRequestFileIsLookedUpWithItsStamp) {
  Directory d;
  EXPECT_FALSE(look_exchange_file(d.paths, FILE_REQUEST, nullptr).present);
  d.put("IcVer001.Req", "\"A\"");
  const FileLook first = look_exchange_file(d.paths, FILE_REQUEST, nullptr);
  EXPECT_EQ(first.error, 0);
  EXPECT_TRUE(first.present);
  EXPECT_EQ(first.name, "IcVer001.Req");
  EXPECT_EQ(first.file.size, 3);
  d.put("IcVer001.Req", "\"A\",\"B\"");
  const FileLook second = look_exchange_file(d.paths, FILE_REQUEST, nullptr);
  EXPECT_FALSE(same_file_stamp(first.file, second.file));
}

// Bytes as the POS sent them, every LF stored as CR LF; nothing else left behind.
TEST(LooksWin32, ARequestWrittenIsReadBackByteExact) {
  std::string every_byte;
  for (int c = 1; c < 256; ++c) {
    if (c != '\n') every_byte.push_back(static_cast<char>(c));
  }
  const std::string long_line(5000, 'Z');
  const struct {
    const char* what;
    std::string line;
    std::string stored;
  } cases[] = {
      {"one line", "\"SALE\",\"4111111111111111\"", "\"SALE\",\"4111111111111111\""},
      {"LF as CR LF", "\"A\"\n\"B\"\n", "\"A\"\r\n\"B\"\r\n"},
      {"every other byte as it is", every_byte, every_byte},
      {"longer than a buffer", long_line + "\n" + long_line, long_line + "\r\n" + long_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Directory d;
    const RequestWrite written =
        write_request(d.paths, c.line.data(), c.line.size(), request_file_mode(), nullptr);
    EXPECT_EQ(written.error, 0) << written.step;
    EXPECT_EQ(written.name, "ICVER001.REQ");
    EXPECT_EQ(testing::read_file(d.file("ICVER001.REQ")), c.stored);
    EXPECT_EQ(d.names(), std::vector<std::string>{"ICVER001.REQ"});
    // Not hidden: the authorizer must see it.
    const DWORD attributes = GetFileAttributesW(base::wide_from_utf8(d.file("ICVER001.REQ")).c_str());
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  }
}

// The rename into place replaces a request that is there, in its own spelling.
TEST(LooksWin32, ARequestReplacesTheOneThereInItsSpelling) {
  Directory d;
  d.put("icver001.req", "\"old request, longer than the new one\"");
  const RequestWrite written = write_request(d.paths, "\"NEW\"", 5, request_file_mode(), nullptr);
  EXPECT_EQ(written.error, 0) << written.step;
  EXPECT_EQ(written.name, "icver001.req");
  EXPECT_EQ(d.names(), std::vector<std::string>{"icver001.req"});
  EXPECT_EQ(testing::read_file(d.file("icver001.req")), "\"NEW\"");
}

// A request that cannot be put in place says why and leaves no temporary file.
TEST(LooksWin32, ARequestThatCannotBePutInPlaceLeavesNothing) {
  {
    SCOPED_TRACE("a folder by the request's name");
    Directory d;
    d.folder("ICVER001.REQ");
    const RequestWrite written = write_request(d.paths, "\"A\"", 3, request_file_mode(), nullptr);
    EXPECT_NE(written.error, 0);
    EXPECT_STREQ(written.step, "rename");
    EXPECT_EQ(d.names(), std::vector<std::string>{"ICVER001.REQ"});
  }
  {
    SCOPED_TRACE("a request held by a writer that shares nothing");
    Directory d;
    d.put("ICVER001.REQ", "\"OLD\"");
    HeldFile writer(d.file("ICVER001.REQ"));
    const RequestWrite written = write_request(d.paths, "\"A\"", 3, request_file_mode(), nullptr);
    EXPECT_NE(written.error, 0);
    EXPECT_STREQ(written.step, "rename");
    EXPECT_EQ(d.names(), std::vector<std::string>{"ICVER001.REQ"});
  }
  {
    SCOPED_TRACE("no directory");
    Directory d;
    ExchangePaths gone;
    build_exchange_paths(gone, (d.dir.path + "/gone/").c_str());
    const RequestWrite written = write_request(gone, "\"A\"", 3, request_file_mode(), nullptr);
    EXPECT_EQ(written.error, ENOENT);
    EXPECT_STREQ(written.step, "create");
  }
}

// A deletion that removed a file is told from one that found nothing, and from one
// that could not remove it.
TEST(LooksWin32, ADeletionSaysWhetherItRemovedTheFile) {
  struct Expected {
    std::string name;
    DeleteResult result;
  };
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<Expected> expected;
    bool clean;
  } cases[] = {
      {"nothing there", {}, {}, {{"ICVER001.REQ", DELETE_GONE}, {"ICVER001.HLD", DELETE_GONE}}, true},
      {"the request there", {"ICVER001.REQ"}, {}, {{"ICVER001.REQ", DELETE_DONE}, {"ICVER001.HLD", DELETE_GONE}}, true},
      {"both in small letters", {"icver001.req", "icver001.hld"}, {},
       {{"ICVER001.REQ", DELETE_DONE}, {"ICVER001.HLD", DELETE_DONE}}, true},
      {"a folder by the hold file's name", {}, {"ICVER001.HLD"},
       {{"ICVER001.REQ", DELETE_GONE}, {"ICVER001.HLD", DELETE_SKIPPED}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Directory d;
    for (const std::string& name : c.files) d.put(name, "x");
    for (const std::string& name : c.folders) d.folder(name);
    const DeleteReport report = delete_exchange_files(d.paths, FILE_REQUEST | FILE_HOLD, nullptr);
    ASSERT_EQ(report.files.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(report.files[i].name, c.expected[i].name) << i;
      EXPECT_EQ(report.files[i].result, c.expected[i].result) << i;
    }
    EXPECT_EQ(delete_report_clean(report), c.clean);
    EXPECT_EQ(d.names(), c.folders);
  }
}

TEST(LooksWin32, ADeletionOfAFileHeldOpenFailsAndIsTriedAgain) {
  Directory d;
  d.put("ICVER001.ANS", "\"Y\"\n");
  {
    HeldFile writer(d.file("ICVER001.ANS"));
    const DeleteReport report = delete_exchange_files(d.paths, FILE_ANSWER, nullptr);
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0].result, DELETE_FAILED);
    EXPECT_NE(report.files[0].error, 0);
    EXPECT_FALSE(delete_report_clean(report));
  }
  const DeleteReport again = delete_exchange_files(d.paths, FILE_ANSWER, nullptr);
  ASSERT_EQ(again.files.size(), 1u);
  EXPECT_EQ(again.files[0].result, DELETE_DONE);
  EXPECT_TRUE(d.names().empty());
}

TEST(LooksWin32, TheDirectorysIdentityIsItsVolumeAndFileIndex) {
  Directory a;
  Directory b;
  const DirectoryIdentity first = look_directory_identity(a.paths);
  EXPECT_EQ(first.error, 0);
  EXPECT_TRUE(same_directory_identity(first, look_directory_identity(a.paths)));
  EXPECT_FALSE(same_directory_identity(first, look_directory_identity(b.paths)));
  a.put("file", "x");
  ExchangePaths in_a_file;
  build_exchange_paths(in_a_file, (a.file("file") + "/").c_str());
  EXPECT_EQ(look_directory_identity(in_a_file).error, ENOTDIR);
  // No descriptor-relative looks on Windows: every look goes by the path.
  EXPECT_EQ(open_directory(a.paths), -1);
  EXPECT_EQ(errno, ENOSYS);
}

}  // namespace
}  // namespace velmorad::exchange
