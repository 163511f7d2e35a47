// The looks and the worker on a real SMB share, with the test as the far PC that
// writes on the server's directory. Built where the share fixture is part of the
// test support.
#if __has_include("support/smb_share.h")

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "exchange/directory_view.h"
#include "exchange/looks.h"
#include "exchange/paths.h"
#include "exchange/worker.h"
#include "support/smb_share.h"

namespace velmorad::exchange {
namespace {

struct OnShare {
  testing::SmbShare share;
  ExchangePaths paths;
  void start() { build_exchange_paths(paths, (share.share_dir + "/").c_str()); }
  void server_put(const std::string& name, const std::string& bytes = "x") const {
    testing::write_file(share.server_dir + "/" + name, bytes);
  }
  bool server_has(const std::string& name) const {
    return testing::file_exists(share.server_dir + "/" + name);
  }
};

TEST(ShareLooks, TheServerMatchesOwnNamesWithoutCase) {
  OnShare s;
  VELMORAD_START_SMB_SHARE(s.share);
  s.start();
  DirectoryView view;
  EXPECT_EQ(view_open(view, s.paths), VIEW_REMOTE_FS);
  EXPECT_FALSE(view_busy(view).known);
  view_close(view);

  ExchangeListing listing;
  ASSERT_EQ(list_exchange_names(s.paths, listing, 0), 0);
  s.server_put("icver001.hld");
  // Made on the server after the listing: the own name's look-up finds it.
  BusyLook look = look_busy(s.paths, listing, 1, 1 << 30);
  EXPECT_EQ(look.error, 0);
  EXPECT_TRUE(look.busy);
  EXPECT_FALSE(look.listed);

  DeleteReport report = delete_exchange_files(s.paths, FILE_REQUEST | FILE_HOLD, nullptr);
  EXPECT_TRUE(delete_report_clean(report));
  EXPECT_FALSE(s.server_has("icver001.hld"));
}

TEST(ShareLooks, AnswersAndRequestsGoThrough) {
  OnShare s;
  VELMORAD_START_SMB_SHARE(s.share);
  s.start();
  s.server_put("ICVER001.ANS", "\"YSHARE\"\r\n");
  AnswerSeen seen = look_answer(s.paths, nullptr);
  EXPECT_EQ(seen.state, SEEN_COMPLETE);
  EXPECT_EQ(std::string(seen.line, seen.length), "\"YSHARE\"\n");

  RequestWrite written = write_request(s.paths, "\"A\"\n\"B\"", 7, request_file_mode(), nullptr);
  EXPECT_EQ(written.error, 0) << written.step;
  EXPECT_EQ(testing::read_file(s.share.server_dir + "/ICVER001.REQ"), "\"A\"\r\n\"B\"");
}

TEST(ShareLooks, AFrozenServerHoldsTheWorkerNotTheSubmitter) {
  OnShare s;
  s.share.client_timeout_ms = 3000;
  VELMORAD_START_SMB_SHARE(s.share);
  s.start();
  ExchangeWorker worker;
  ASSERT_EQ(worker_start(worker, s.paths, 0640), 0);
  testing::freeze_smb_server(s.share);
  EXPECT_NE(worker_submit(worker, JOB_BUSY), 0u);
  pollfd fd{worker_fd(worker), POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 500), 0);  // the look waits on the server
  EXPECT_TRUE(worker_busy(worker, JOB_BUSY));
  testing::thaw_smb_server(s.share);
  JobResult result;
  int64_t give_up = base::ms_clock() + 30000;
  while (!worker_take(worker, result) && base::ms_clock() < give_up) poll(&fd, 1, 1000);
  EXPECT_EQ(result.kind, JOB_BUSY);
  EXPECT_FALSE(worker_busy(worker, JOB_BUSY));
  worker_stop(worker);
}

}  // namespace
}  // namespace velmorad::exchange

#endif
