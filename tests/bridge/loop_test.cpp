// The loop's passes with time passed in: a real pseudo-terminal for the POS line,
// a real directory, and no sleeping on the clock.
#include "bridge/loop.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "bridge/bridge.h"
#include "support/test_bridge.h"

namespace velmorad::bridge {
namespace {

using testing::TestBridge;

constexpr int PATIENT_MS = 5000;  // only a broken pty takes this long

// What the loop does when poll says the port is readable.
void wake_on_port(Bridge& b) {
  struct pollfd p {b.port.os.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, PATIENT_MS), 1);
  link::port_receive(b.port, p.revents);
}

// The POS stops reading: the bridge's side of the line takes bytes until its
// buffers are full. The pseudo-terminal moves bytes on behind the writer's back,
// so full is when a while later it still takes nothing.
void fill_the_line(Bridge& b) {
  const std::string block(4096, 'f');
  for (int refused = 0; refused < 3;) {
    bool took = false;
    while (write(b.port.os.fd, block.data(), block.size()) > 0) took = true;
    ASSERT_EQ(errno, EAGAIN);
    refused = took ? 0 : refused + 1;
    testing::sleep_ms(20);
  }
}

// The POS sends `text` and the loop is woken by it.
void pos_sends(TestBridge& t, const std::string& text) {
  t.pty.write(text);
  wake_on_port(t.b());
}

// RDY while the POS reads nothing: the pass at `now` leaves its ICOK waiting in the port.
void hold_the_icok(TestBridge& t, int64_t& now) {
  Bridge& b = t.b();
  pos_sends(t, "RDY\r\n");
  fill_the_line(b);
  now = base::ms_clock();
  run_pass(b, now);
  ASSERT_TRUE(link::port_write_pending(b.port));
}

// What the POS read ends with the whole ICOK, and the link is ready with nothing owed.
void expect_icok_finished(const Bridge& b, const std::string& sent) {
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent.substr(sent.size() - 6), "ICOK\r\n");
  EXPECT_EQ(b.transaction.link_state, LINK_READY);
  EXPECT_FALSE(b.transaction.owed);
}

TEST(Loop, APartialLineIsATimerAndKeysGoOnMeanwhile) {
  TestBridge t;
  Bridge& b = t.b();
  pos_sends(t, "RDY");
  const int64_t now = base::ms_clock();
  base::key_decoder_feed(b.keys, 'x', now);
  EXPECT_EQ(run_pass(b, now), PASS_CONTINUE);
  EXPECT_EQ(b.screen.pending_bells, 1) << "the key is handled while the line waits";
  EXPECT_EQ(bridge_timers(b, now).line, now + link::PORT_LINE_SILENCE_MS);
  EXPECT_LE(pass_wait_ms(b, now), link::PORT_LINE_SILENCE_MS);

  run_pass(b, now + link::PORT_LINE_SILENCE_MS - 1);
  EXPECT_EQ(t.pos_received(), "");
  run_pass(b, now + link::PORT_LINE_SILENCE_MS);
  EXPECT_EQ(t.pos_received(), "ICOK\r\n");
  EXPECT_EQ(b.transaction.link_state, LINK_READY);
  EXPECT_EQ(bridge_timers(b, now).line, -1);
}

TEST(Loop, OneLinePerPassAndTheRestWaitsInThePort) {
  TestBridge t;
  Bridge& b = t.b();
  pos_sends(t, "RDY\r\nABC\r\n");
  const int64_t now = base::ms_clock();
  run_pass(b, now);
  EXPECT_EQ(t.pty.read_line(PATIENT_MS), "ICOK\r\n");
  EXPECT_EQ(pass_wait_ms(b, now), 0) << "the second line is due at once";
  run_pass(b, now);
  EXPECT_EQ(b.transaction.link_state, LINK_PENDING) << "the second line was the request";
}

TEST(Loop, WhileAReplyWaitsForTheLineTheNextLineWaitsInThePort) {
  TestBridge t;
  Bridge& b = t.b();
  int64_t now = 0;
  ASSERT_NO_FATAL_FAILURE(hold_the_icok(t, now));
  EXPECT_EQ(bridge_timers(b, now).write, now + link::PORT_WRITE_STALL_MS);
  pos_sends(t, "ABC\r\n");
  run_pass(b, now + 1);
  EXPECT_TRUE(link::port_has_buffered_bytes(b.port));
  EXPECT_EQ(b.transaction.link_state, LINK_IDLE);
  // The held line is no reason to wake at once while the reply waits: no spinning.
  EXPECT_GT(pass_wait_ms(b, now + 1), 0);
  EXPECT_LE(pass_wait_ms(b, now + 1), link::PORT_WRITE_STALL_MS);
}

TEST(Loop, AnIcokTheLineDoesNotTakeIsOwedAndTheLinkStaysIdle) {
  TestBridge t;
  Bridge& b = t.b();
  int64_t now = 0;
  ASSERT_NO_FATAL_FAILURE(hold_the_icok(t, now));
  // Given up: owed, and tried again at once, with a give-up time of its own.
  run_pass(b, now + link::PORT_WRITE_STALL_MS);
  EXPECT_EQ(b.transaction.link_state, LINK_IDLE) << "an ICOK not taken does not make the link ready";
  EXPECT_TRUE(b.transaction.owed);
  EXPECT_EQ(bridge_timers(b, now).write, now + 2 * link::PORT_WRITE_STALL_MS);

  // The POS reads again: the owed ICOK is finished, and only then is the link ready.
  t.pty.drain(200, PATIENT_MS);
  run_pass(b, now + link::PORT_WRITE_STALL_MS + 10);
  expect_icok_finished(b, t.pty.drain(150, PATIENT_MS));
}

TEST(Loop, APartWrittenReplyIsFinishedOnceTheLineTakesIt) {
  TestBridge t;
  Bridge& b = t.b();
  int64_t now = 0;
  ASSERT_NO_FATAL_FAILURE(hold_the_icok(t, now));
  const std::string taken = t.pty.drain(200, PATIENT_MS);  // the POS reads again
  run_pass(b, now + 10);
  expect_icok_finished(b, taken + t.pty.drain(150, PATIENT_MS));
}

TEST(Loop, TheSleepIsTheNearestTimer) {
  Timers t;
  EXPECT_EQ(nearest_timer(t), -1);
  t.marker = 900;
  t.look = 400;
  t.line = 700;
  EXPECT_EQ(nearest_timer(t), 400);
  t.write = 100;
  EXPECT_EQ(nearest_timer(t), 100);
}

TEST(Loop, TheWatchdogIsATimerLikeTheOthers) {
  TestBridge t;
  Bridge& b = t.b();
  const int64_t now = base::ms_clock();
  EXPECT_EQ(bridge_timers(b, now).watchdog, -1) << "no watchdog without the service manager";
  b.service.watchdog_interval_ms = 15000;
  b.service.watchdog_due_ms = now + 10;
  EXPECT_EQ(bridge_timers(b, now).watchdog, now + 10);
  EXPECT_LE(pass_wait_ms(b, now), 10);
  run_pass(b, now + 10);
  EXPECT_EQ(b.service.watchdog_due_ms, now + 10 + 15000) << "kicked in the pass it was due";
}

// The unit's status follows the status line; a blanked line leaves it as it was.
TEST(Loop, TheServiceStatusIsTheStatusLine) {
  TestBridge t;
  Bridge& b = t.b();
  pos_sends(t, "RDY\r\n");
  const int64_t now = base::ms_clock();
  run_pass(b, now);
  EXPECT_EQ(b.service.last_status, "Received ready request");
  act_on_key(b, base::KEYV_ALT_F10);
  EXPECT_EQ(b.service.last_status, "Received ready request");
  act_on_key(b, base::KEYV_ALT_R);
  EXPECT_EQ(b.service.last_status, "TARNEL Initialized, waiting for transaction");
}

TEST(Loop, TheRequestLineLeavesNoCardDigitsInThePort) {
  TestBridge t;
  Bridge& b = t.b();
  const std::string card = "4111111111111111";
  pos_sends(t, "RDY\r\n\"SALE\",\"C\",\"\",\"" + card + "\",\"1228\",\"9.99\"\r\n");
  const int64_t now = base::ms_clock();
  run_pass(b, now);
  run_pass(b, now);
  ASSERT_EQ(b.transaction.link_state, LINK_PENDING);
  const std::string held(reinterpret_cast<const char*>(b.port.rx), sizeof b.port.rx);
  const std::string line(b.port.line, sizeof b.port.line);
  EXPECT_EQ(held.find("41111111"), std::string::npos) << "the read-ahead";
  EXPECT_EQ(line.find("41111111"), std::string::npos) << "the framed line";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b.transaction.fields), sizeof b.transaction.fields)
                .find("41111111"),
            std::string::npos)
      << "the parser's rows";
}

// Only an order to stop ends the bridge with 0: a service manager restarts it
// after anything else.
TEST(Loop, EachShutdownSignalEndsTheLoopItsOwnWay) {
  struct Case {
    int signal_number;
    LoopEnd end;
    int exit_status;
  } cases[] = {{SIGTERM, LOOP_STOP_SIGNAL, 0}, {SIGINT, LOOP_STOP_SIGNAL, 0},
               {SIGHUP, LOOP_HANG_UP, 129}, {SIGQUIT, LOOP_QUIT_SIGNAL, 131}};
  for (const Case& c : cases) {
    EXPECT_EQ(loop_end_for_signal(c.signal_number), c.end) << c.signal_number;
    EXPECT_EQ(exit_status_for(c.end), c.exit_status) << c.signal_number;
  }
  EXPECT_EQ(exit_status_for(LOOP_ALT_ESC), 0);
}

}  // namespace
}  // namespace velmorad::bridge
