// A port lost and back: the journal's entries carry their events, so that the
// journal can be searched for them by MESSAGE_ID.
#include "bridge/port_recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/journal_socket.h"
#include "support/test_bridge.h"

namespace velmorad::bridge {
namespace {

TEST(PortRecovery, TheLossAndTheReturnAreJournalledAsTheirEvents) {
  testing::TestBridge t;
  testing::TempDir log_dir;
  testing::JournalSocket journal(log_dir);
  Bridge& b = t.b();
  b.port.lost = true;
  int64_t now = base::ms_clock();
  ASSERT_EQ(watch_serial_port(b, now), PORT_WATCH_LOST);
  now += PORT_RETRY_INTERVAL_MS;
  ASSERT_EQ(watch_serial_port(b, now), PORT_WATCH_RESTORED);

  // The test's port is a bare pseudo-terminal, whose loss also gets the advice to
  // name it by a link: only the entries of events are counted here.
  std::vector<std::string> entries;
  for (const std::string& entry : journal.take()) {
    if (testing::native_fields(entry).count("MESSAGE_ID") != 0) entries.push_back(entry);
  }
  ASSERT_EQ(entries.size(), 2u);
  const struct {
    JournalEvent event;
    const char* words;
  } expected[] = {{JOURNAL_EVENT_PORT_LOST, " is lost"}, {JOURNAL_EVENT_PORT_BACK, " is back"}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto fields = testing::native_fields(entries[i]);
    EXPECT_EQ(fields["MESSAGE_ID"], journal_event_message_id(expected[i].event)) << fields["MESSAGE"];
    EXPECT_NE(fields["MESSAGE"].find(t.pty.device + expected[i].words), std::string::npos) << fields["MESSAGE"];
    EXPECT_EQ(fields.count("VELMORAD_RESULT"), 0u) << "not a transaction's end";
  }
}

}  // namespace
}  // namespace velmorad::bridge
