// The worker's rules that need no connection: free names for a file that
// exists, and the sizing and pacing of receives.
#include "download/worker.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NextFreeName, CountsUpInsideTheStem) {
  struct Case {
    const char* name;
    size_t room;
    std::optional<std::string> next;
  } cases[] = {
      {"update.zip", 260, "update(1).zip"},
      {"update(1).zip", 260, "update(2).zip"},
      {"setup", 260, "setup(1)"},
      {"a.tar.gz", 260, "a(1).tar.gz"},
      {"a(9).b.c", 260, "a(10).b.c"},
      {"x(98).zip", 260, "x(99).zip"},
      {"x(99).zip", 260, std::nullopt},
      // Not a counter of ours: it stays, and the counter follows it.
      {"x(0).zip", 260, "x(0)(1).zip"},
      {"x(ab).zip", 260, "x(ab)(1).zip"},
      {"x(123).zip", 260, "x(123)(1).zip"},
      // Only the "(digits)" that ends the stem counts; earlier ones belong
      // to the name, so each rename moves on.
      {"a(1)b.zip", 260, "a(1)b(1).zip"},
      {"a(1)b(1).zip", 260, "a(1)b(2).zip"},
      {"a(1)b(2).zip", 260, "a(1)b(3).zip"},
      {"Report(2023)final(1).pdf", 260, "Report(2023)final(2).pdf"},
      {"Report(2023).pdf", 260, "Report(2023)(1).pdf"},
      {"(7)", 260, "(8)"},
      // Room counts the terminating NUL.
      {"ab.c", 8, "ab(1).c"},
      {"ab.c", 7, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dl::NextFreeName(c.name, c.room), c.next) << c.name;
}

TEST(RequestSizing, ASpeedLimitSharedByTwoConnectionsAsksForHalfEach) {
  // SpeedLimit 10240 over two connections: a share of 5120 bytes.
  int32_t base = dl::ReceiveBase(10240, 5120, 20480, 20480);
  EXPECT_EQ(base, 5120);
  // With 1000 carried bytes the first request tops the buffer up to the share.
  EXPECT_EQ(dl::FirstRequest(base, 20480, 1000, 50000), 4120);
  EXPECT_EQ(dl::FirstRequest(base, 20480, 0, 50000), 5120);
  // Carried bytes above the share: one more share is asked for.
  EXPECT_EQ(dl::FirstRequest(base, 20480, 6000, 50000), 5120);
  for (int32_t buffered : {0, 5120, 10240, 15360}) {
    EXPECT_LE(dl::NextRequest(base, 20480, buffered, 1 << 20), 5120) << buffered;
  }
  // Never past the segment's end.
  EXPECT_EQ(dl::NextRequest(base, 20480, 0, 3000), 3000);
  EXPECT_EQ(dl::NextRequest(base, 20480, 2000, 3000), 1000);
  EXPECT_EQ(dl::FirstRequest(base, 20480, 3000, 3000), 0);
}

TEST(RequestSizing, WithoutALimitTheReadBlockAndTheBufferBound) {
  EXPECT_EQ(dl::ReceiveBase(0, 999, 20480, 20480), 20480);
  // A read block of 0 would never ask for a byte.
  EXPECT_EQ(dl::ReceiveBase(0, 0, 0, 20480), 20480);
  // A limit below the number of connections still moves a byte at a time.
  EXPECT_EQ(dl::ReceiveBase(5, 0, 20480, 20480), 1);
  // A read block above the buffer fills the buffer.
  EXPECT_EQ(dl::FirstRequest(65536, 20480, 3000, 1 << 20), 17480);
  EXPECT_EQ(dl::NextRequest(65536, 20480, 0, 1 << 20), 20480);
  EXPECT_EQ(dl::NextRequest(65536, 20480, 20480, 1 << 20), 20480);
  EXPECT_EQ(dl::NextRequest(8192, 20480, 16384, 1 << 20), 4096);
}

TEST(Pacing, AReceiveLastsAsLongAsItsBytesTakeAtTheShare) {
  // A whole share lasts a second.
  EXPECT_EQ(dl::PacingDelayMs(10240, 10240, 0), 1000u);
  EXPECT_EQ(dl::PacingDelayMs(10240, 10240, 300), 700u);
  EXPECT_EQ(dl::PacingDelayMs(10240, 10240, 1000), 0u);
  EXPECT_EQ(dl::PacingDelayMs(10240, 10240, 5000), 0u);
  // A share above the buffer: a buffer of 20480 bytes at 1 MB/s lasts about
  // 20 ms, so the limit is reached, not one buffer a second.
  EXPECT_EQ(dl::PacingDelayMs(1000000, 20480, 0), 20u);
  EXPECT_EQ(dl::PacingDelayMs(1000000, 20480, 25), 0u);
  EXPECT_EQ(dl::PacingDelayMs(10240, 5120, 100), 400u);
  // No limit, or nothing received.
  EXPECT_EQ(dl::PacingDelayMs(0, 20480, 10), 0u);
  EXPECT_EQ(dl::PacingDelayMs(10240, 0, 10), 0u);
}

}  // namespace
