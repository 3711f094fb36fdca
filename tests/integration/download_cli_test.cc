// The `download` command on http:// addresses that carry a password: what it
// prints (-v, --events, the last line) never shows the password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
      {{"-n", "2"}, address + "/pkg.bin", 0, "GET http://127.0.0.1:9/pkg.bin"},
      {{}, address + "/~status=404/pkg.bin", 1, "Host: 127.0.0.1:9\r\n"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string target = folder.Folder("target" + std::to_string(++runs)) + "/";
    std::vector<std::string> argv = {program,     "-q", "-v",           "--events",
                                     "--retries", "1",  "--retry-wait", "5ms"};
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
      {program, "-q", "--retries", "1", "--retry-wait", "5ms",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.bin", target},
      60000);
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  // The file is written as NAME.part until it is complete.
  EXPECT_NE(
      run.errors.find("download: failed: create " + target + ".part: No such file or directory"),
      std::string::npos)
      << run.errors;
}

// Each accepted spelling of the options takes effect: the file lands where
// -o, -d or the save path say, and the request carries what was asked for.
TEST(DownloadCommand, OptionFormsTakeEffect) {
  const std::string program = std::string(TEST_BINARY_DIR) + "/download";
  if (!testing_support::PathExists(program)) GTEST_SKIP() << "the download command is not built";
  testing_support::TempDir folder;
  std::string root = folder.Folder("root");
  std::string bytes = testing_support::PatternBytes(200000, 7);
  testing_support::WriteFile(root + "/pkg.bin", bytes);
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.bin";
  std::string proxy = "127.0.0.1:" + std::to_string(server.port());
  std::string out = folder.Folder("out");

  struct Case {
    std::vector<std::string> arguments;
    std::string saved;
    const char* said;
  };
  const Case cases[] = {
      {{"-n2", "-e", "http://ref.example/", "--timeout", "2.5", "--connect-timeout=500ms", "-o",
        out + "/a.bin", url},
       out + "/a.bin",
       "Referer: http://ref.example/"},
      {{"--connections=3", "--add", "1", "--referer=R1", "-d", out + "/d", url},
       out + "/d/pkg.bin",
       "Referer: R1"},
      {{"-d", out + "/d", "-o", "named.bin", url}, out + "/d/named.bin", "GET /pkg.bin"},
      {{"-x", proxy, "--", "http://127.0.0.1:9/pkg.bin", out + "/e.bin"},
       out + "/e.bin",
       "GET http://127.0.0.1:9/pkg.bin"},
  };
  folder.Folder("out/d");
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program, "-qv", "--retries", "1", "--retry-wait", "5ms"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    RunResult run = testing_support::RunProgram(argv, 60000);
    SCOPED_TRACE(c.arguments.back());
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
    EXPECT_TRUE(testing_support::ReadFile(c.saved) == bytes) << c.saved;
  }
}

// Runs argv on a pseudo-terminal of 80 columns and returns what it wrote.
RunResult RunOnTerminal(const std::vector<std::string>& argv) {
  const char* script =
      "import fcntl, os, pty, struct, subprocess, sys, termios\n"
      "m, s = pty.openpty()\n"
      "fcntl.ioctl(s, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 80, 0, 0))\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=s, stdout=s, stderr=s)\n"
      "os.close(s)\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        d = os.read(m, 65536)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not d:\n"
      "        break\n"
      "    out += d\n"
      "sys.stdout.buffer.write(out)\n"
      "sys.exit(p.wait())\n";
  std::vector<std::string> all = {"/usr/bin/python3", "-c", script};
  all.insert(all.end(), argv.begin(), argv.end());
  return testing_support::RunProgram(all, 60000);
}

size_t Characters(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// On a terminal the progress line never reaches the last column (no wrap on
// 80 columns), each redraw covers the previous one, and the last one shows the
// name at 100 %. Without a terminal only the final line is written.
TEST(DownloadCommand, ProgressLineFitsTheTerminal) {
  const std::string program = std::string(TEST_BINARY_DIR) + "/download";
  if (!testing_support::PathExists(program)) GTEST_SKIP() << "the download command is not built";
  testing_support::TempDir folder;
  std::string root = folder.Folder("root");
  const std::string name = "a-rather-long-file-name-of-a-release-package-1.2.3-x86_64.bin";
  std::string bytes = testing_support::PatternBytes(300000, 9);
  testing_support::WriteFile(root + "/" + name, bytes);
  httptest::ScriptedHttpServer server(root, {"slow=10"});
  ASSERT_TRUE(server.ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + name;
  std::string out = folder.Folder("out") + "/";

  RunResult run = RunOnTerminal({program, "-n", "2", url, out});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : run.output) {
    if (c == '\r' || c == '\n') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  std::vector<std::string> lines;
  for (const std::string& p : pieces) {
    if (p.find("% [") != std::string::npos) lines.push_back(p);
  }
  ASSERT_GE(lines.size(), 2u) << run.output;
  for (const std::string& line : lines) {
    EXPECT_EQ(Characters(line), 79u) << line;
  }
  EXPECT_NE(lines.back().find("100% [####"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("a-rather"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("ETA"), std::string::npos) << lines.back();
  EXPECT_NE(pieces.back().find("download: saved"), std::string::npos) << run.output;
  EXPECT_TRUE(testing_support::ReadFile(out + name) == bytes);

  RunResult piped = testing_support::RunProgram({program, url, folder.Folder("piped") + "/"});
  ASSERT_EQ(piped.exitCode, 0) << piped.errors;
  EXPECT_EQ(piped.errors.find('\r'), std::string::npos) << piped.errors;
  EXPECT_EQ(piped.errors.rfind("download: saved", 0), 0u) << piped.errors;
}

// A port on which nothing listens: bound once, then closed.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// An answer no retry can change ends the download at once with its status; a
// refused connection is retried a few times, and a terminal shows each retry.
TEST(DownloadCommand, FailsFastWhereRetryingCannotHelpAndShowsRetries) {
  const std::string program = std::string(TEST_BINARY_DIR) + "/download";
  if (!testing_support::PathExists(program)) GTEST_SKIP() << "the download command is not built";
  testing_support::TempDir folder;
  std::string root = folder.Folder("root");
  testing_support::WriteFile(root + "/f.bin", testing_support::PatternBytes(50000, 2));
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    const char* said;
    bool retried;
  };
  const Case cases[] = {
      {base + "/missing.bin", "download: failed: 404 Not Found", false},
      {base + "/~status=410/f.bin", "download: failed: 410 Status", false},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/f.bin", "retrying (3 of 3)", true},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string out = folder.Folder("out" + std::to_string(++runs)) + "/";
    // The retry wait stays the default's (1 s, long enough for a redraw to show
    // a retry) for the answers that must not be retried.
    std::vector<std::string> argv = {program, "--retries", "3"};
    if (c.retried) argv.insert(argv.end(), {"--retry-wait", "0.3"});
    argv.insert(argv.end(), {c.url, out});
    RunResult run = RunOnTerminal(argv);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("retrying") != std::string::npos, c.retried) << run.output;
  }
}

// An existing file: renamed beside by default; abort and keep leave it as it
// is and say so.
TEST(DownloadCommand, AnExistingFileIsNeverOverwritten) {
  const std::string program = std::string(TEST_BINARY_DIR) + "/download";
  if (!testing_support::PathExists(program)) GTEST_SKIP() << "the download command is not built";
  testing_support::TempDir folder;
  std::string root = folder.Folder("root");
  std::string bytes = testing_support::PatternBytes(60000, 4);
  testing_support::WriteFile(root + "/pkg.bin", bytes);
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.bin";
  struct Case {
    const char* mode;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {"rename", 0, "pkg(1).bin"},
      {"abort", 1, "exists already in"},
      {"keep", 1, "(--on-exists keep)"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string out = folder.Folder("out" + std::to_string(++runs)) + "/";
    testing_support::WriteFile(out + "pkg.bin", "mine");
    RunResult run = testing_support::RunProgram(
        {program, "--retries", "1", "--retry-wait", "5ms", "--on-exists", c.mode, url, out});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errors;
    EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
    EXPECT_EQ(testing_support::ReadFile(out + "pkg.bin"), "mine");
  }
}

}  // namespace
