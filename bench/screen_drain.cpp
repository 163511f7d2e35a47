/*
 * Forks a reader onto the terminal master and hands its progress to the bench through one record
 * in shared memory. The child copies each chunk into a ring and raises the counters until the
 * terminal closes; screen_text later decodes the ring's newer half. No lock is taken, so the order
 * of the atomic stores matters.
 */
#include "screen_drain.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "process.h"

namespace velmorad::bench {

namespace {

constexpr const char* STARTED_TEXT = "Initialized";

// Appends one chunk to the ring and publishes its length.
void publish(ScreenShare& share, const char* chunk, std::size_t n) {
  // At a total of 8190, a 4-byte chunk fills slots 8190, 8191, 0 and 1; the total itself keeps
  // counting past the ring's size.
  uint64_t at = share.bytes.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) share.ring[(at + i) % ScreenShare::RING] = chunk[i];
  share.reads.fetch_add(1, std::memory_order_relaxed);
  // Stored last, with release: whoever loads this total with acquire, as screen_text does, also
  // sees the bytes it covers.
  share.bytes.store(at + n, std::memory_order_release);
}

// The drain process: read everything, as soon as it comes, until the terminal closes.
[[noreturn]] void drain_loop(int tty, ScreenShare& share) {
  std::string window;  // carries the start-up text across chunk boundaries
  char chunk[8192];
  struct pollfd p {tty, POLLIN, 0};
  for (;;) {
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n;
    while ((n = read(tty, chunk, sizeof chunk)) > 0) {
      publish(share, chunk, static_cast<std::size_t>(n));
      if (!share.initialized.load(std::memory_order_relaxed)) {
        window.append(chunk, static_cast<std::size_t>(n));
        if (window.find(STARTED_TEXT) != std::string::npos) share.initialized.store(1);
        // The 16 characters kept are more than the 10 a split could leave of the 11-letter text,
        // so trimming loses no match.
        if (window.size() > 64) window.erase(0, window.size() - 16);
      }
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;  // EIO: the bridge's side of its terminal is closed
  }
  share.closed.store(1);
  _exit(0);
}

}  // namespace

ScreenDrain start_screen_drain(int tty) {
  void* memory = mmap(nullptr, sizeof(ScreenShare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) fail("mmap: %s", std::strerror(errno));
  ScreenDrain drain;
  drain.share = new (memory) ScreenShare();
  pid_t pid = fork_child();
  if (pid == 0) drain_loop(keep_only_descriptor(tty), *drain.share);
  drain.pid = pid;
  return drain;
}

void stop_screen_drain(ScreenDrain& drain) {
  end_child(drain.pid);
  drain.pid = -1;
  if (drain.share) {
    drain.share->~ScreenShare();
    munmap(drain.share, sizeof(ScreenShare));
  }
  drain.share = nullptr;
}

std::string screen_text(const ScreenDrain& drain, std::size_t limit) {
  if (!drain.share) return "";
  const ScreenShare& share = *drain.share;
  uint64_t end = share.bytes.load(std::memory_order_acquire);
  // At 10000 bytes this starts from 5904; the drain can add about 4096 more before it overwrites
  // what is being read.
  uint64_t start = end > ScreenShare::RING / 2 ? end - ScreenShare::RING / 2 : 0;
  std::string out;
  for (uint64_t i = start; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(share.ring[i % ScreenShare::RING]);
    if (c == 0x1B) {  // an escape sequence: skip to its final byte
      ++i;
      if (i < end && share.ring[i % ScreenShare::RING] == '[') {
        // For ESC [ 2 J the loop stops before J and the step after it lands on J, so one blank
        // replaces the whole sequence.
        while (i + 1 < end) {
          unsigned char f = static_cast<unsigned char>(share.ring[(i + 1) % ScreenShare::RING]);
          if (f >= 0x40 && f <= 0x7E) break;
          ++i;
        }
        ++i;
      }
      c = ' ';
    }
    if (c < 0x20) c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += static_cast<char>(c);
  }
  if (out.size() > limit) out = "..." + out.substr(out.size() - limit);
  return out;
}

}  // namespace velmorad::bench
