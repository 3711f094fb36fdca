// https:// downloads end to end through the `download` command, against
// Debian's nginx with TLS and certificates the test makes: files identical
// over any number of connections with one full handshake per task, every
// failing certificate refused at once with nothing kept, redirects into and
// out of TLS, the CONNECT tunnel of a proxy, connections cut mid-handshake and
// mid-segment, and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/test_util.h"
#include "tests/support/tls_fixture.h"

namespace {

using testing_support::ListFolder;
using testing_support::PatternBytes;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::WriteFile;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HttpsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    root_ = dir_.Folder("root");
  }

  // Runs the command with the test CA trusted through SSL_CERT_FILE (unless
  // `trustCa` is false) and short time-outs.
  RunResult Fetch(const std::string& url, const std::string& savePath,
                  const std::vector<std::string>& options = {}, bool trustCa = true) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.push_back(trustCa ? "SSL_CERT_FILE=" + certs_.Ca() : "SSL_CERT_FILE=/nonexistent");
    argv.push_back("SSL_CERT_DIR=/nonexistent");
    argv.insert(argv.end(), {std::string(TEST_BINARY_DIR) + "/download", "-v", "-q", "--events",
                             "--timeout", "5", "--retries", "3", "--retry-wait", "10ms"});
    // Later options win: a case may set its own retry wait.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    argv.push_back(savePath);
    return testing_support::RunProgram(argv, 120000);
  }

  static std::string Describe(const RunResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n--- stderr\n" + r.errors.substr(0, 20000);
  }

  // Access-log lines whose TLS session was new (full handshakes), and all.
  static int FullHandshakes(const httptest::NginxServer& nginx) {
    int n = 0;
    for (const std::string& line : nginx.AccessLog()) n += line.ends_with(" .") ? 1 : 0;
    return n;
  }

  httptest::TestCertificates certs_;
  testing_support::TempDir dir_;
  std::string root_;
};

TEST_F(HttpsDownload, IdenticalOverAnyConnectionsWithOneFullHandshakePerTask) {
  std::string large = PatternBytes(3 * 1024 * 1024 + 17, 1);
  std::string small = PatternBytes(12000, 2);
  WriteFile(root_ + "/large.bin", large);
  WriteFile(root_ + "/small.bin", small);
  httptest::NginxServer nginx(root_, {.limitRate = 4 << 20}, certs_.Server("good"));
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  std::string byName = "https://localhost:" + std::to_string(nginx.port());

  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> options;
    const std::string* bytes;
    bool trustCa = true;
  };
  const Case cases[] = {
      {"one connection", nginx.Url("/large.bin"), {}, &large},
      {"four connections", nginx.Url("/large.bin"), {"-n", "4"}, &large},
      {"eleven connections", nginx.Url("/large.bin"), {"-n", "11"}, &large},
      {"ten added during a slowed transfer",
       nginx.Url("/limited/large.bin"),
       {"--add", "10"},
       &large},
      {"host name, trust from --cacert",
       byName + "/large.bin",
       {"-n", "4", "--cacert", certs_.Ca()},
       &large,
       false},
      // Under the limit a receive takes less than a record, so the rest of
      // it waits decrypted inside the session while the socket is empty.
      {"speed limit", nginx.Url("/small.bin"), {"--limit", "8000"}, &small},
  };
  int tasks = 0;
  for (const Case& c : cases) {
    std::string folder = dir_.Folder("out" + std::to_string(tasks++)) + "/";
    RunResult r = Fetch(c.url, folder, c.options, c.trustCa);
    std::string name = c.url.substr(c.url.rfind('/') + 1);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << Describe(r);
    EXPECT_TRUE(ReadFile(folder + name) == *c.bytes) << c.name;
    EXPECT_EQ(ListFolder(folder).size(), 1u) << c.name;
    EXPECT_EQ(r.errors.find("后重试"), std::string::npos) << c.name << ": no connection failed";
    // Every connection after the first resumed the first one's session.
    // nginx logs a request once the connection has wound up, which may come
    // just after the command ended.
    testing_support::WaitUntil([&] { return FullHandshakes(nginx) >= tasks; }, 5000);
    EXPECT_EQ(FullHandshakes(nginx), tasks) << c.name;
  }
}

// A certificate that does not verify ends the task at its first handshake:
// no retry, no file, the library's reason in the status text.
TEST_F(HttpsDownload, EveryFailingCertificateFailsAtOnceWithNothingKept) {
  WriteFile(root_ + "/f.bin", PatternBytes(100000, 3));
  struct Case {
    const char* certificate;
    std::vector<std::string> options;
    bool trustCa;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong", {}, true, "IP address mismatch"},
      {"expired", {}, true, "certificate has expired"},
      {"self", {}, true, "self-signed certificate"},
      {"good", {}, false, "unable to get local issuer certificate"},
      {"good",
       {"--cacert", certs_.File("other-ca.pem")},
       false,
       "unable to get local issuer certificate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + (c.trustCa ? "" : ", test CA not trusted"));
    httptest::NginxServer nginx(root_, {}, certs_.Server(c.certificate));
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    std::string folder = dir_.Folder("out" + std::to_string(n++)) + "/";
    std::vector<std::string> options = c.options;
    // A retry would show: the pause before it is long.
    options.insert(options.end(), {"-n", "4", "--retry-wait", "30"});
    auto started = std::chrono::steady_clock::now();
    RunResult r = Fetch(nginx.Url("/f.bin"), folder, options, c.trustCa);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_LT(took, std::chrono::seconds(20)) << "no retry after a certificate failure";
    EXPECT_EQ(Count(r.errors, "正在建立安全连接"), 1) << Describe(r);
    EXPECT_NE(r.errors.find(c.reason), std::string::npos) << Describe(r);
    EXPECT_TRUE(ListFolder(folder).empty());
    EXPECT_TRUE(nginx.AccessLog().empty());
  }
}

TEST_F(HttpsDownload, RedirectsIntoTlsAreFollowedAndOutOfItRefused) {
  std::string bytes = PatternBytes(200000, 4);
  WriteFile(root_ + "/f.bin", bytes);
  // The https server sends /down/ back to plain http (any port: it must
  // never be asked).
  // Slowed, so that the other connections surely start their segments before
  // the first one could read on into them.
  httptest::NginxServer secure(
      root_, {.limitRate = 200000},
      certs_.Server("good", "    location /down/ { return 302 http://127.0.0.1:9/f.bin; }\n"));
  ASSERT_TRUE(secure.ok()) << secure.error();
  httptest::NginxExtras up;
  up.serverConfig = "    location /up/ { return 301 " + secure.Url("/limited/f.bin") + "; }\n";
  httptest::NginxServer plain(root_, {}, up);
  ASSERT_TRUE(plain.ok()) << plain.error();

  std::string folder = dir_.Folder("up") + "/";
  RunResult followed = Fetch(plain.Url("/up/f.bin"), folder, {"-n", "4"});
  EXPECT_EQ(followed.exitCode, 0) << Describe(followed);
  EXPECT_TRUE(ReadFile(folder + "f.bin") == bytes);
  // The probe and every range request went to the https server.
  EXPECT_EQ(plain.AccessLog().size(), 1u);
  std::vector<std::string> log = secure.AccessLog();
  EXPECT_GE(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("206 bytes="); }),
            3);

  std::string refusedFolder = dir_.Folder("down") + "/";
  RunResult refused = Fetch(secure.Url("/down/f.bin"), refusedFolder, {"--retry-wait", "30"});
  EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
  EXPECT_NE(refused.errors.find("拒绝从HTTPS重定向到不加密的HTTP地址"), std::string::npos)
      << Describe(refused);
  EXPECT_EQ(Count(refused.errors, "正在连接"), 1) << "the http address is never connected";
  EXPECT_TRUE(ListFolder(refusedFolder).empty());
}

// Through the proxy every connection is a CONNECT tunnel to the server, with
// the request (Range included) inside the encrypted stream.
TEST_F(HttpsDownload, ThroughAProxyEveryConnectionTunnels) {
  std::string bytes = PatternBytes(1024 * 1024 + 5, 5);
  WriteFile(root_ + "/f.bin", bytes);
  // Slowed, so that every connection surely starts its own segment before
  // the first one could read on into it.
  httptest::NginxServer nginx(root_, {.limitRate = 500000}, certs_.Server("good"));
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  httptest::ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok());
  std::string folder = dir_.Folder("ok") + "/";
  RunResult r = Fetch(nginx.Url("/limited/f.bin"), folder, {"-n", "4", "--proxy", proxy.Address()});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_TRUE(ReadFile(folder + "f.bin") == bytes);
  std::vector<std::string> lines = proxy.RequestLines();
  EXPECT_GE(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(nginx.port()) + " HTTP/1.1");
  }
  // nginx logs a request once the connection has wound up.
  testing_support::WaitUntil([&] { return FullHandshakes(nginx) >= 1; }, 5000);
  std::vector<std::string> log = nginx.AccessLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("206 bytes="); }),
            static_cast<long>(log.size()) - 1);
  EXPECT_EQ(FullHandshakes(nginx), 1) << testing::PrintToString(log) << Describe(r);

  httptest::ConnectProxy refusing({"--refuse", "407"});
  ASSERT_TRUE(refusing.ok());
  std::string refusedFolder = dir_.Folder("refused") + "/";
  RunResult refused = Fetch(nginx.Url("/f.bin"), refusedFolder,
                            {"--proxy", refusing.Address(), "--retry-wait", "30"});
  EXPECT_EQ(refused.exitCode, 1) << Describe(refused);
  EXPECT_NE(refused.errors.find("返回号[407]"), std::string::npos) << Describe(refused);
  EXPECT_TRUE(ListFolder(refusedFolder).empty());
}

// A connection the network cuts, during the handshake or in the middle of a
// segment, is retried like any other and the file still arrives whole.
TEST_F(HttpsDownload, ACutConnectionIsRetriedAndTheFileCompletes) {
  std::string bytes = PatternBytes(2 * 1024 * 1024 + 3, 6);
  WriteFile(root_ + "/f.bin", bytes);
  httptest::NginxServer nginx(root_, {}, certs_.Server("good"));
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  struct Case {
    const char* name;
    const char* cutAfter;  // bytes from the server through the first tunnel
    const char* failure;   // what the cut connection reports
  };
  const Case cases[] = {
      {"handshake", "60", "建立安全连接出错"},
      {"mid-segment", "400000", "有错误发生"},
  };
  int n = 0;
  for (const Case& c : cases) {
    httptest::ConnectProxy proxy({"--cut-once", c.cutAfter});
    ASSERT_TRUE(proxy.ok());
    std::string folder = dir_.Folder("out" + std::to_string(n++)) + "/";
    RunResult r = Fetch(nginx.Url("/f.bin"), folder, {"-n", "2", "--proxy", proxy.Address()});
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << Describe(r);
    EXPECT_TRUE(ReadFile(folder + "f.bin") == bytes) << c.name;
    EXPECT_NE(r.errors.find(c.failure), std::string::npos) << c.name << "\n" << Describe(r);
    EXPECT_NE(r.errors.find("后重试"), std::string::npos) << c.name;
  }
}

TEST_F(HttpsDownload, CtrlCDuringATlsTransferEndsTheCommand) {
  std::string bytes = PatternBytes(4 * 1024 * 1024, 7);
  WriteFile(root_ + "/f.bin", bytes);
  httptest::NginxServer nginx(root_, {.limitRate = 200000}, certs_.Server("good"));
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  std::string out = dir_.Folder("out") + "/";
  testing_support::TempDir logs;
  testing_support::BackgroundProcess child;
  ASSERT_TRUE(child.Start(
      {"/usr/bin/env", "SSL_CERT_FILE=" + certs_.Ca(), std::string(TEST_BINARY_DIR) + "/download",
       "-q", "--events", "-n", "4", nginx.Url("/limited/f.bin"), out},
      logs.File("output")));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return Count(ReadFile(logs.File("output")), "BytesReceived") > 8; }, 20000));
  auto started = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(30000), 130) << ReadFile(logs.File("output"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(ReadFile(logs.File("output")).find("TaskFinished"), std::string::npos);
  // What arrived is kept under a name that shows it is unfinished.
  EXPECT_FALSE(testing_support::PathExists(out + "f.bin"));
  EXPECT_EQ(ReadFile(out + "f.bin.part").size(), bytes.size()) << "the partial file is kept";
}

}  // namespace
