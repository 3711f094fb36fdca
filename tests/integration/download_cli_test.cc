// The `download` command on http:// addresses that carry a password: what it
// prints (-v, --events, the last line) never shows the password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/test_util.h"

namespace {

using testing_support::RunResult;

TEST(DownloadCommand, PasswordOfAnHttpAddressNeverShown) {
  const std::string program = std::string(TEST_BINARY_DIR) + "/download";
  if (!testing_support::PathExists(program)) GTEST_SKIP() << "the download command is not built";
  const std::string secret = "Hq3-secret-pw";
  testing_support::TempDir folder;
  std::string root = folder.Folder("root");
  std::string bytes = testing_support::PatternBytes(300000, 3);
  testing_support::WriteFile(root + "/pkg.bin", bytes);
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());

  struct Case {
    std::vector<std::string> options;
    std::string address;
    int exitCode;
    const char* shown;
  };
  // Through a proxy, so that only the loopback server is ever asked for: the
  // request then names the whole address, in its first line and in Host.
  std::string proxy = "127.0.0.1:" + std::to_string(server.port());
  std::string address = "http://dave:" + secret + "@127.0.0.1:9";
  const Case cases[] = {
      {{"-c", "2"}, address + "/pkg.bin", 0, "GET http://dave:******@127.0.0.1:9/pkg.bin"},
      {{}, address + "/~status=404/pkg.bin", 1, "Host: dave:******@127.0.0.1:9"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string target = folder.Folder("target" + std::to_string(++runs)) + "/";
    std::vector<std::string> argv = {program,     "-q", "-v",           "--events",
                                     "--retries", "1",  "--retry-wait", "5"};
    argv.insert(argv.end(), {"--proxy", proxy});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {c.address, target});
    RunResult run = testing_support::RunProgram(argv, 60000);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    EXPECT_NE(run.errors.find(c.shown), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find(secret), std::string::npos) << run.errors;
    EXPECT_EQ(run.output.find(secret), std::string::npos) << run.output;
    if (c.exitCode == 0) {
      EXPECT_TRUE(testing_support::ReadFile(target + "pkg.bin") == bytes);
    }
  }
}

TEST(DownloadCommand, AFileThatCannotBeCreatedIsNamedWithTheSystemsReason) {
  const std::string program = std::string(TEST_BINARY_DIR) + "/download";
  if (!testing_support::PathExists(program)) GTEST_SKIP() << "the download command is not built";
  testing_support::TempDir folder;
  std::string root = folder.Folder("root");
  testing_support::WriteFile(root + "/pkg.bin", testing_support::PatternBytes(50000, 5));
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());
  std::string target = folder.path() + "/no-such-folder/pkg.bin";
  RunResult run = testing_support::RunProgram(
      {program, "-q", "--retries", "1", "--retry-wait", "5",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.bin", target},
      60000);
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  EXPECT_NE(run.errors.find("download: failed: create " + target + ": No such file or directory"),
            std::string::npos)
      << run.errors;
}

}  // namespace
