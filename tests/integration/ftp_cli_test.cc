// The `download` command on ftp:// addresses against vsftpd, pyftpdlib and
// the scripted server: exit code, the file, and what -v shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ftp_fixture.h"
#include "tests/support/test_util.h"

namespace {

using ftptest::FtpKind;
using ftptest::FtpServer;

// Runs the built program as a child process against a local FTP server that serves a temporary
// folder, and judges it from outside by exit code, saved bytes and printed text. SetUp writes the
// served files before each test; the tests then start a server on that folder. Download builds the
// argument list, runs the program and leaves the folder it used in target_. Saved reads from that
// same folder, so it has to be called after the run it checks and before the next Download
// replaces target_.
class FtpCommandLine : public ::testing::Test {
 protected:
  // The extra 321 bytes keep the size from dividing evenly among four connections: 4194625 is 4 *
  // 1048656 with one byte left over.
  static constexpr size_t kSize = 4 * 1024 * 1024 + 321;

  void SetUp() override {
    program_ = std::string(TEST_BINARY_DIR) + "/download";
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a build without the
    // command reports skipped tests, not failed ones.
    if (!testing_support::PathExists(program_)) GTEST_SKIP() << "the download command is not built";
    root_ = folder_.Folder("root");
    folder_.Folder("root/pub");
    bytes_ = testing_support::PatternBytes(kSize, 5);
    testing_support::WriteFile(root_ + "/pub/package.zip", bytes_);
    // The extension matters more than the content here: ModeChoosesTheType expects auto mode to
    // treat .txt and .zip differently.
    testing_support::WriteFile(root_ + "/pub/notes.txt", bytes_.substr(0, 50000));
  }

  // A fresh target folder per run, so that no run renames around another's file.
  testing_support::RunResult Download(std::vector<std::string> options, const std::string& url) {
    // The counter rises before it is used, so the first run of a test saves into target1 and the
    // second into target2. The trailing slash lets Saved append a bare file name.
    target_ = folder_.Folder("target" + std::to_string(++runs_)) + "/";
    std::vector<std::string> argv = {program_, "-q", "--retry-wait", "5ms", "--retries", "5"};
    // The caller's options follow the defaults, so one command line can hold both -q and -v, or
    // --retries twice. Tests that pass their own value count on the later one taking effect.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    argv.push_back(target_);
    return testing_support::RunProgram(argv, 120000);
  }
  std::string Saved(const std::string& name) { return testing_support::ReadFile(target_ + name); }

  testing_support::TempDir folder_;
  std::string program_;
  std::string root_;
  std::string target_;
  std::string bytes_;
  int runs_ = 0;
};

TEST_F(FtpCommandLine, WholeFileOverOneAndFourConnectionsAndAddedOnes) {
  for (FtpKind kind : {FtpKind::kVsftpd, FtpKind::kPyftpdlib}) {
    FtpServer server(kind, root_);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::vector<std::vector<std::string>> runs = {{}, {"-n", "4"}, {"--add", "10"}};
    for (const auto& options : runs) {
      // The first option set is empty, and options[0] on an empty vector would be undefined
      // behaviour, hence the test before it.
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " +
                   (options.empty() ? "" : options[0]));
      testing_support::RunResult run = Download(options, server.Url("/pub/package.zip"));
      EXPECT_EQ(run.exitCode, 0) << run.errors;
      // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both strings of about
      // 4 MB on a mismatch.
      EXPECT_TRUE(Saved("package.zip") == bytes_);
    }
  }
}

// pyftpdlib without passive mode connects each data connection at PORT time
// and answers RETR with 125; the connections that end inside the file get
// 426. No connection may wait for a time-out on the way, none may give up.
TEST_F(FtpCommandLine, ActiveModeOnlyFromPyftpdlibCompletesWithoutATimeOut) {
  FtpServer server(FtpKind::kPyftpdlib, root_, ftptest::WithoutPassive());
  ASSERT_TRUE(server.ok()) << server.error();
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::string> options = {"-v", "--timeout", "3", "-n", "4"};
    // Runs 1 and 3 also add six connections, while runs 0 and 2 stay with the four from -n.
    if (run % 2 == 1) options.insert(options.end(), {"--add", "6"});
    testing_support::RunResult result = Download(options, server.Url("/pub/package.zip"));
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_TRUE(Saved("package.zip") == bytes_);
    // Exit code and content can't reveal a stall, since a connection that timed out may retry and
    // still complete the file. The messages are searched for that reason.
    EXPECT_EQ(result.errors.find("超时"), std::string::npos) << result.errors;
    EXPECT_EQ(result.errors.find("该站点不支持断点续传"), std::string::npos) << result.errors;
    // FTP writes the address in PORT with commas and puts two port bytes after it, so the text
    // stops at the comma and matches whatever port was chosen.
    EXPECT_NE(result.errors.find("PORT 127,0,0,1,"), std::string::npos);
  }
}

TEST_F(FtpCommandLine, UserAndPasswordNeverShown) {
  const std::string secret = "Zq8-secret-pw";
  FtpServer server(FtpKind::kPyftpdlib, root_, ftptest::WithUser("dave", secret));
  ASSERT_TRUE(server.ok()) << server.error();
  testing_support::RunResult run = Download(
      {"-v", "-n", "3", "--user", "dave", "--password", secret}, server.Url("/pub/package.zip"));
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(Saved("package.zip") == bytes_);
  EXPECT_NE(run.errors.find("USER dave"), std::string::npos);
  // Finding the masked line shows that the login was logged at all; without it, the searches for
  // the password below would also pass on empty output.
  EXPECT_NE(run.errors.find("PASS ******"), std::string::npos);
  EXPECT_EQ(run.errors.find(secret), std::string::npos);
  EXPECT_EQ(run.output.find(secret), std::string::npos);

  // The same from the address, with the port the parser gives.
  std::string address =
      "ftp://dave:" + secret + "@127.0.0.1:" + std::to_string(server.port()) + "/pub/package.zip";
  // The options name a login the server was not set up with, so a complete file shows that the one
  // in the address takes precedence.
  run = Download({"-v", "-n", "2", "--user", "x", "--password", "y"}, address);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(Saved("package.zip") == bytes_);
  EXPECT_EQ(run.errors.find(secret), std::string::npos);
}

TEST_F(FtpCommandLine, PasswordInTheAddressNeverShown) {
  const std::string secret = "Kv4-secret-pw";
  const std::string wrong = "Wx7-wrong-pw";
  FtpServer server(FtpKind::kScripted, root_, ftptest::WithUser("dave", secret));
  ASSERT_TRUE(server.ok()) << server.error();
  auto address = [&](const std::string& password) {
    return "ftp://dave:" + password + "@127.0.0.1:" + std::to_string(server.port()) +
           "/pub/package.zip";
  };
  struct Case {
    std::string password;
    std::vector<std::string> options;
    int exitCode;
  };
  // The wrong password is tried with and without -v, because error text printed in the quieter run
  // could reveal it too. A refused login is expected to end with exit code 1.
  const Case cases[] = {
      {secret, {"-v", "-n", "3", "--events"}, 0},
      {wrong, {"-v", "--retries", "1"}, 1},
      {wrong, {"--retries", "1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + " " + c.options[0]);
    testing_support::RunResult run = Download(c.options, address(c.password));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    // The first option decides whether protocol lines are expected, so a new row that uses -v must
    // put it first.
    if (c.options[0] == "-v") {
      EXPECT_NE(run.errors.find("USER dave"), std::string::npos) << run.errors;
      EXPECT_NE(run.errors.find("PASS ******"), std::string::npos) << run.errors;
    }
    // This looks for the password used in this run, which is the wrong one in two of the three
    // rows.
    EXPECT_EQ(run.errors.find(c.password), std::string::npos) << run.errors;
    EXPECT_EQ(run.output.find(c.password), std::string::npos) << run.output;
    if (c.exitCode == 0) {
      EXPECT_TRUE(Saved("package.zip") == bytes_);
    }
  }
  EXPECT_EQ(server.Log().find(secret), std::string::npos);

  // Addresses the command refuses are shown with the password masked.
  const std::vector<std::vector<std::string>> refused = {
      {program_, "gopher://dave:" + secret + "@127.0.0.1/pub/package.zip", target_},
      {program_, address(secret), target_, "extra://dave:" + secret + "@host/"},
  };
  // These rows are complete command lines, so they bypass Download and its default options. One
  // has a scheme the command does not accept, the other an extra argument after the target; both
  // expect 2, distinct from the 1 of a failed download.
  for (const auto& argv : refused) {
    testing_support::RunResult run = testing_support::RunProgram(argv, 60000);
    EXPECT_EQ(run.exitCode, 2) << run.errors;
    // Starting at the scheme separator lets one pattern match whichever address the message
    // quotes.
    EXPECT_NE(run.errors.find("://dave:******@"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find(secret), std::string::npos) << run.errors;
  }
}

TEST_F(FtpCommandLine, ModeChoosesTheType) {
  FtpServer server(FtpKind::kVsftpd, root_);
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    const char* mode;
    const char* path;
    const char* type;
  };
  // The explicit modes are paired with the file for which auto would choose the opposite type, so
  // a run that ignored --mode fails in the first two rows.
  const Case cases[] = {
      {"binary", "/pub/notes.txt", "TYPE I"},
      {"ascii", "/pub/package.zip", "TYPE A"},
      {"auto", "/pub/package.zip", "TYPE I"},
      {"auto", "/pub/notes.txt", "TYPE A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.path);
    testing_support::RunResult run = Download({"-v", "--mode", c.mode}, server.Url(c.path));
    // vsftpd sends files unchanged in ASCII mode too.
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(run.errors.find(std::string("[2] ") + c.type), std::string::npos) << run.errors;
  }
}

TEST_F(FtpCommandLine, ScriptedServerFaults) {
  struct Case {
    std::vector<std::string> faults;
    std::vector<std::string> options;
    int exitCode;
    const char* text;  // must show in -v output
  };
  const Case cases[] = {
      {{"no-rest"}, {"-n", "4", "--add", "3"}, 0, "站点不支持断点续传"},
      {{"pasv-refused"}, {"-n", "4"}, 0, "尝试主动模式连接"},
      {{"pasv-elsewhere"}, {"-n", "2"}, 0, "227 Entering Passive Mode (10,255,255,1,"},
      {{"close-early=777777"}, {"-n", "4"}, 0, ""},
      {{"retr-refuse=2"}, {"-n", "2"}, 0, "数据传送失败"},
      {{"size-refused"}, {"-n", "4"}, 1, "SIZE package.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults[0]);
    // Faults are passed when the server is built, so each row needs a server of its own.
    FtpServer server(FtpKind::kScripted, root_, ftptest::WithFaults(c.faults));
    ASSERT_TRUE(server.ok()) << server.error();
    std::vector<std::string> options = c.options;
    options.push_back("-v");
    testing_support::RunResult run = Download(options, server.Url("/pub/package.zip"));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    EXPECT_NE(run.errors.find(c.text), std::string::npos) << run.errors;
    // The row that refuses SIZE expects a failed run, so there is no file to compare.
    if (c.exitCode == 0) {
      EXPECT_TRUE(Saved("package.zip") == bytes_);
    }
  }
}

}  // namespace
