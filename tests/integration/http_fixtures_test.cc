// The HTTP test servers themselves, checked with curl, so that a failure of
// the engine's tests is never a broken fixture.
#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/nginx.h"
#include "tests/support/test_util.h"

namespace {

using testing_support::RunProgram;

TEST(HttpFixtures, NginxServesRangesAndLogsThem) {
  testing_support::TempDir dir;
  std::string root = dir.Folder("root");
  std::string bytes = testing_support::PatternBytes(100000, 1);
  testing_support::WriteFile(root + "/f.bin", bytes);
  httptest::NginxServer nginx(root, {.limitRate = 1 << 20});
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  auto whole = RunProgram({"/usr/bin/curl", "-sf", nginx.Url("/f.bin")});
  EXPECT_EQ(whole.exitCode, 0);
  EXPECT_TRUE(whole.output == bytes);
  // The open-ended range starts at offset 75000 and runs to the end, so 100000 - 75000 = 25000
  // bytes must come back.
  auto tail = RunProgram({"/usr/bin/curl", "-sf", "-r", "75000-", nginx.Url("/limited/f.bin")});
  EXPECT_TRUE(tail.output == bytes.substr(75000));
  auto log = nginx.AccessLog();
  // Stops the test before the indexing below if an entry is absent; each expected entry reads
  // status, requested range or a dash, bytes sent, path.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "200 - 100000 /f.bin");
  EXPECT_EQ(log[1], "206 bytes=75000- 25000 /limited/f.bin");
}

TEST(HttpFixtures, ScriptedServerMisbehavesByPath) {
  testing_support::TempDir dir;
  std::string root = dir.Folder("root");
  std::string bytes = testing_support::PatternBytes(50000, 2);
  testing_support::WriteFile(root + "/f.bin", bytes);
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());

  auto ignored =
      RunProgram({"/usr/bin/curl", "-si", "-r", "100-", server.Url("/~ignore-range/f.bin")});
  // With -i the headers precede the body in the output, and rfind at position 0 matches only a
  // prefix, so the status line must come first.
  EXPECT_EQ(ignored.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // The exit code is left unchecked because curl reports a truncated transfer as an error; only
  // the delivered byte count matters.
  auto cut = RunProgram({"/usr/bin/curl", "-s", server.Url("/~close=3000/f.bin")});
  EXPECT_EQ(cut.output.size(), 3000u);
  auto redirected = RunProgram({"/usr/bin/curl", "-sL", server.Url("/~redirect-rel/f.bin")});
  EXPECT_TRUE(redirected.output == bytes);
  auto status = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            server.Url("/~status=500/f.bin")});
  EXPECT_EQ(status.output, "500");
  auto requests = server.Requests();
  // Four curl runs make five requests, since -L fetches the redirect and then its target: 1 + 1 +
  // 2 + 1.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_NE(requests[0].find("\"range\": \"bytes=100-\""), std::string::npos);
}

}  // namespace
