#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/win32_calls.h"
#include "exchange/directory_view.h"
#include "support/win32_support.h"

namespace velmorad::exchange {
namespace {

using testing::TempDir;

// However busy the machine: a change that takes longer than this to be reported
// is not going to be.
constexpr DWORD CHANGE_WAIT_LIMIT_MS = 10000;

// A view on a fresh folder.
struct Viewed {
  TempDir dir;
  ExchangePaths paths;
  DirectoryView view;
  explicit Viewed(bool events = true) {
    build_exchange_paths(paths, (dir.path + "/").c_str());
    view_open(view, paths, events);
  }
  ~Viewed() { view_close(view); }
  std::string file(const std::string& name) const { return dir.path + "/" + name; }
};

#define REQUIRE_TRUSTED(v)                                                       \
  do {                                                                           \
    ASSERT_TRUE(view_trusted((v).view)) << view_trust_text((v).view.trust);      \
    ASSERT_NE(view_wait_handle((v).view), -1);                                   \
  } while (0)

// Waits on the view's handle, as the loop does, and drains what it reports, until
// `seen` holds or the limit has passed. What was seen is for the test to assert.
template <typename Seen>
bool wait_for(DirectoryView& view, Seen seen) {
  const ULONGLONG until = GetTickCount64() + CHANGE_WAIT_LIMIT_MS;
  while (!seen()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return false;
    const HANDLE event = reinterpret_cast<HANDLE>(view_wait_handle(view));
    if (WaitForSingleObject(event, static_cast<DWORD>(until - now)) != WAIT_OBJECT_0) return seen();
    view_drain(view);
  }
  return true;
}

// Another process makes the answer in place, moves the request into place and
// deletes the answer: each comes to the view by its handle, and the picture answers
// the busy look, the answer's presence and its writer.
TEST(DirectoryViewWin32, AnotherProcessesChangesComeByTheViewsHandle) {
  Viewed v;
  REQUIRE_TRUSTED(v);
  EXPECT_EQ(v.view.listings, 1u);
  EXPECT_FALSE(view_busy(v.view).busy);

  uint64_t answer_changes = v.view.answer_changes;
  uint64_t request_changes = v.view.request_changes;
  ASSERT_TRUE(testing::run_exchange_writer("put", v.file("ICVER001.ANS"), "\"YOK\""));
  EXPECT_TRUE(wait_for(v.view, [&] { return view_answer(v.view).present; }));
  ViewAnswer answer = view_answer(v.view);
  EXPECT_TRUE(answer.present);
  EXPECT_EQ(answer.name, "ICVER001.ANS");
  EXPECT_EQ(answer.writer, WRITER_UNKNOWN);  // made in place: no close is reported
  EXPECT_GT(v.view.answer_changes, answer_changes);
  EXPECT_EQ(v.view.request_changes, request_changes);
  EXPECT_TRUE(view_busy(v.view).busy);

  request_changes = v.view.request_changes;
  ASSERT_TRUE(testing::run_exchange_writer("move", v.file("icver001.req"), "\"SALE\""));
  EXPECT_TRUE(wait_for(v.view, [&] { return view_file(v.view, FILE_REQUEST).present; }));
  const ViewAnswer request = view_file(v.view, FILE_REQUEST);
  EXPECT_TRUE(request.present);
  EXPECT_EQ(request.name, "icver001.req");
  EXPECT_EQ(request.writer, WRITER_DONE);  // renamed into place
  EXPECT_GT(v.view.request_changes, request_changes);

  answer_changes = v.view.answer_changes;
  ASSERT_TRUE(testing::run_exchange_writer("remove", v.file("ICVER001.ANS")));
  EXPECT_TRUE(wait_for(v.view, [&] { return !view_answer(v.view).present; }));
  EXPECT_FALSE(view_answer(v.view).present);
  EXPECT_GT(v.view.answer_changes, answer_changes);
  EXPECT_TRUE(view_busy(v.view).busy);  // the request is still there
  EXPECT_EQ(view_names(v.view), std::vector<std::string>{"icver001.req"});
  EXPECT_EQ(v.view.listings, 1u);  // all of it from changes
}

// A change's event comes a moment after the change: a file the picture still
// holds but that is gone makes no "RDY" busy, as after the bridge's own deletion.
TEST(DirectoryViewWin32, AFileGoneBeforeItsEventMakesTheDirectoryBusyNoMore) {
  Viewed v;
  REQUIRE_TRUSTED(v);
  testing::write_file(v.file("ICVER001.ANS"), "\"Y\"\n");
  ASSERT_TRUE(wait_for(v.view, [&] { return view_answer(v.view).present; }));
  EXPECT_TRUE(view_busy(v.view).busy);
  ASSERT_TRUE(DeleteFileW(base::wide_from_utf8(v.file("ICVER001.ANS")).c_str()));
  // No drain: the deletion's event may or may not be queued; the picture has it still.
  EXPECT_FALSE(view_busy(v.view).busy);
}

// Writes to the followed answer move its count; another file's writes do not.
TEST(DirectoryViewWin32, AFollowedAnswerSaysEachWriteWhileItsWriterHoldsItOpen) {
  Viewed v;
  REQUIRE_TRUSTED(v);
  const HANDLE writer = CreateFileW(base::wide_from_utf8(v.file("ICVER001.ANS")).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "\"YPA", 4, &written, nullptr));
  EXPECT_TRUE(wait_for(v.view, [&] { return view_answer(v.view).present; }));
  ASSERT_TRUE(view_follow_answer(v.view, "ICVER001.ANS"));
  EXPECT_TRUE(view_follow_answer(v.view, "ICVER001.ANS"));  // followed already

  const uint64_t before = v.view.answer_changes;
  ASSERT_TRUE(WriteFile(writer, "RT\"\n", 4, &written, nullptr));
  FlushFileBuffers(writer);
  EXPECT_TRUE(wait_for(v.view, [&] { return v.view.answer_changes > before; }));
  EXPECT_GT(v.view.answer_changes, before);
  CloseHandle(writer);

  EXPECT_FALSE(view_follow_answer(v.view, ""));
  EXPECT_TRUE(v.view.followed_name.empty());
  EXPECT_FALSE(view_follow_answer(v.view, "ICVER001.XYZ"));  // not in the picture
}

// However many changes came between two drains, the picture ends up as the
// directory is: from the changes, or from a listing after an overflow.
TEST(DirectoryViewWin32, AFloodOfChangesEndsAsTheDirectoryIs) {
  Viewed v;
  REQUIRE_TRUSTED(v);
  constexpr int FILES = 3000;
  for (int i = 0; i < FILES; ++i) testing::write_file(v.file("ICVER001." + std::to_string(i)), "x");
  for (int i = 0; i < FILES; i += 2) DeleteFileW(base::wide_from_utf8(v.file("ICVER001." + std::to_string(i))).c_str());
  EXPECT_TRUE(wait_for(v.view, [&] { return v.view.entries.size() == FILES / 2 && !v.view.backlog; }));
  EXPECT_EQ(v.view.entries.size(), static_cast<std::size_t>(FILES / 2));
  EXPECT_TRUE(view_trusted(v.view));
}

TEST(DirectoryViewWin32, WithoutEventsOrOnADriveThatIsRemoteItHoldsNothing) {
  {
    SCOPED_TRACE("events not wanted");
    Viewed v(false);
    EXPECT_EQ(v.view.trust, VIEW_EVENTS_OFF);
    EXPECT_EQ(view_wait_handle(v.view), -1);
    EXPECT_FALSE(view_busy(v.view).known);
  }
  VELMORAD_NETWORK_DRIVE_OR_SKIP(drive);
  TempDir dir(drive);
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/").c_str());
  testing::write_file(dir.path + "/ICVER001.ANS", "\"Y\"\n");
  DirectoryView view;
  EXPECT_EQ(view_open(view, paths), VIEW_REMOTE_FS);
  EXPECT_EQ(view_wait_handle(view), -1);
  EXPECT_FALSE(view_answer(view).known);
  EXPECT_NE(view_check_identity(view).error, 0);  // no look there on the caller's thread
  view_close(view);
}

// A folder that is not there yet is not trusted; once it is, the next check
// watches and lists it.
TEST(DirectoryViewWin32, AMissingDirectoryIsWatchedOnceItIsThere) {
  TempDir dir;
  ExchangePaths paths;
  build_exchange_paths(paths, (dir.path + "/lane/").c_str());
  DirectoryView view;
  EXPECT_EQ(view_open(view, paths), VIEW_NO_DIRECTORY);
  ASSERT_TRUE(testing::make_directory(dir.path + "/lane"));
  testing::write_file(dir.path + "/lane/ICVER001.HLD", "x");
  EXPECT_EQ(view_check_identity(view).error, 0);
  EXPECT_TRUE(view_trusted(view));
  EXPECT_TRUE(view_file(view, FILE_HOLD).present);
  view_close(view);
}

// Moved away under the view, the folder is not trusted; another made under its
// name is watched and listed as another folder, whatever the old one holds.
TEST(DirectoryViewWin32, ADirectoryMovedAwayIsNotTrustedUntilAnotherIsThere) {
  TempDir dir;
  const std::string lane = dir.path + "/lane";
  ASSERT_TRUE(testing::make_directory(lane));
  testing::write_file(lane + "/ICVER001.REQ", "x");
  ExchangePaths paths;
  build_exchange_paths(paths, (lane + "/").c_str());
  DirectoryView view;
  ASSERT_EQ(view_open(view, paths), VIEW_TRUSTED);
  EXPECT_TRUE(view_file(view, FILE_REQUEST).present);
  ASSERT_TRUE(MoveFileW(base::wide_from_utf8(lane).c_str(), base::wide_from_utf8(lane + ".old").c_str()))
      << GetLastError();
  view_drain(view);
  EXPECT_NE(view_check_identity(view).error, 0);
  EXPECT_EQ(view.trust, VIEW_NO_DIRECTORY);
  EXPECT_FALSE(view_busy(view).known);

  ASSERT_TRUE(testing::make_directory(lane));
  testing::write_file(lane + "/ICVER001.ANS", "\"Y\"\n");
  EXPECT_EQ(view_check_identity(view).error, 0);
  EXPECT_TRUE(view_trusted(view));
  EXPECT_TRUE(view_answer(view).present);
  EXPECT_FALSE(view_file(view, FILE_REQUEST).present);  // the old folder's
  view_close(view);
}

}  // namespace
}  // namespace velmorad::exchange
