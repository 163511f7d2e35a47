// A POS with a bad cable: noise on the line as fast as the line takes it. The bridge
// must keep serving its operator, keep its memory and find the dialogue afterwards.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "link/port.h"

#include "support/fault_bridge.h"
#include "support/support.h"

namespace velmorad::testing {
namespace {

constexpr int FLOOD_MS = 10000;
constexpr long RSS_GROWTH_LIMIT_KB = 1024;

using Flood = FaultTest;

TEST_F(Flood, TenSecondsOfNoiseLeaveTheBridgeResponsiveAndItsMemoryFlat) {
  FaultBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;
  bridge.pump(1500);
  const long rss_before = bridge.rss_kb();
  ASSERT_GT(rss_before, 0);

  std::mt19937 random(20261222);
  std::string noise(1 << 20, '\0');
  for (char& byte : noise) byte = static_cast<char>(random() & 0xFF);

  bridge.output.clear();
  std::size_t offset = 0;
  long long sent = 0;
  int keys = 0;
  const int64_t start = now_ms();
  int64_t next_key = start + 500;
  for (int64_t now = start; now - start < FLOOD_MS; now = now_ms()) {
    struct pollfd fds[2] = {{pos.master, POLLIN | POLLOUT, 0}, {bridge.terminal, POLLIN, 0}};
    poll(fds, 2, 50);
    if (fds[0].revents & POLLOUT) {
      const std::size_t chunk = std::min<std::size_t>(4096, noise.size() - offset);
      ssize_t n = write(pos.master, noise.data() + offset, chunk);
      if (n > 0) {
        sent += n;
        offset = (offset + static_cast<std::size_t>(n)) % noise.size();
      }
    }
    if (fds[0].revents & POLLIN) pos.take();  // the replies to noise that looked like lines
    bridge.collect();
    if (now >= next_key) {
      bridge.type("x");  // no command: it beeps
      ++keys;
      next_key += 1000;
    }
  }
  const std::string during = bridge.output;
  bridge.pump(1500);
  std::fprintf(stderr, "flood: %lld bytes in %d ms, %d keys typed\n", sent, FLOOD_MS, keys);

  EXPECT_GT(sent, 100000) << "the line was really flooded";
  EXPECT_GE(static_cast<int>(count_of(during, "\a")), keys - 1) << "keys are served during the flood";
  EXPECT_EQ(static_cast<int>(count_of(bridge.output, "\a")), keys) << "every key beeped once";
  const std::size_t markers = count_of(during, "\u00bb") + count_of(during, "\u00ab");
  EXPECT_GE(markers, 7u) << "the marker kept moving once a second";

  const long rss_after = bridge.rss_kb();
  std::fprintf(stderr, "flood: VmRSS %ld kB before, %ld kB after\n", rss_before, rss_after);
  if (FaultBridge::memory_is_measurable()) {
    EXPECT_LE(rss_after - rss_before, RSS_GROWTH_LIMIT_KB);
  }

  // A line end closes whatever the noise left half-read; its reply, if any, is
  // taken before the dialogue starts again.
  pos.write("\r\n");
  pos.drain(700, 10000);
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(10000), "ICOK\r\n");
  EXPECT_TRUE(bridge.running());
}

// A POS that stops reading while it goes on sending: the replies pile up until the
// line takes no more, and the one the driver had taken part of when the line stopped
// must be finished, not dropped, once the POS reads again.
TEST_F(Flood, APosThatStopsReadingNeverGetsALineThatStartsInTheMiddleOfAnother) {
  FaultBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge.wait_screen("TARNEL", 20000)) << bridge.output;

  std::string lines;
  for (int i = 0; i < 40000; ++i) lines += "XYZ\r\n";  // each is answered "ERR"
  std::size_t offset = 0;
  int64_t last_taken = now_ms();
  while (now_ms() - last_taken < 1000 && offset < lines.size()) {
    const ssize_t n = write(pos.master, lines.data() + offset, lines.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      last_taken = now_ms();
    } else {
      sleep_ms(5);
    }
    bridge.collect();
  }
  ASSERT_LT(offset, lines.size()) << "the line stalled: the bridge stopped taking lines";
  // Longer than the bridge waits on a line that takes nothing.
  bridge.pump(static_cast<int>(link::PORT_WRITE_STALL_MS) + 1500);

  // The POS reads again, and ends the line it was sending where it broke off.
  const std::size_t line_end = (offset + 4) / 5 * 5;
  std::string received;
  for (int64_t start = now_ms(); now_ms() - start < 60000;) {
    if (offset < line_end) {
      const ssize_t n = write(pos.master, lines.data() + offset, line_end - offset);
      if (n > 0) offset += static_cast<std::size_t>(n);
    }
    const std::string more = pos.drain(1500, 1500);
    bridge.collect();
    if (more.empty() && offset == line_end) break;
    received += more;
  }
  std::fprintf(stderr, "stalled POS: %zu bytes of lines sent, %zu bytes of replies\n", offset,
               received.size());
  EXPECT_GE(received.size(), 20000u) << "20 KB of replies came";
  std::size_t at = 0;
  std::size_t replies = 0;
  while (at < received.size()) {
    const std::size_t end = received.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a reply without its line end at byte " << at;
    ASSERT_EQ(received.substr(at, end - at), "ERR") << "reply " << replies << " at byte " << at;
    at = end + 2;
    ++replies;
  }
  pos.write("RDY\r\n");
  EXPECT_EQ(pos.read_line(10000), "ICOK\r\n");
}

}  // namespace
}  // namespace velmorad::testing
