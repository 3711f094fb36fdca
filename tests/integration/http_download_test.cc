// HTTP downloads end to end through the `download` command: against Debian's
// nginx for the normal paths, against the scripted server for misbehaviour.
// A run either ends with exit 0 and the server's file byte for byte, or with
// exit 1 and a status message that names the cause.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/nginx.h"
#include "tests/support/test_util.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunResult;

struct Download {
  RunResult run;
  bool Has(const std::string& text) const {
    return run.errors.find(text) != std::string::npos || run.output.find(text) != std::string::npos;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t at = run.output.find(text); at != std::string::npos;
         at = run.output.find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  // The sum of the first values of every `event` line.
  int64_t Sum(const std::string& event) const {
    int64_t sum = 0;
    std::string prefix = event + " ";
    for (size_t at = run.output.find(prefix); at != std::string::npos;
         at = run.output.find(prefix, at + 1)) {
      sum += std::atoll(run.output.c_str() + at + prefix.size());
    }
    return sum;
  }
};

Download Fetch(const std::string& url, const std::string& savePath,
               std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {std::string(TEST_BINARY_DIR) + "/download",
                                   "-v",
                                   "-q",
                                   "--events",
                                   "--timeout",
                                   "5",
                                   "--retries",
                                   "3",
                                   "--retry-wait",
                                   "10ms"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  argv.push_back(savePath);
  return Download{testing_support::RunProgram(argv, 120000)};
}

std::string Describe(const Download& d) {
  return "exit " + std::to_string(d.run.exitCode) + "\n--- stderr\n" +
         d.run.errors.substr(0, 20000) + "\n--- stdout\n" + d.run.output.substr(0, 4000);
}

class NginxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Folder("root");
    out_ = dir_.Folder("out") + "/";
  }
  testing_support::TempDir dir_;
  std::string root_;
  std::string out_;
};

TEST_F(NginxDownload, WholeFileIsIdenticalWhateverTheConnections) {
  std::string small = testing_support::PatternBytes(100000, 1);
  std::string large = testing_support::PatternBytes(3 * 1024 * 1024 + 17, 2);
  testing_support::WriteFile(root_ + "/small.bin", small);
  testing_support::WriteFile(root_ + "/large.bin", large);
  httptest::NginxServer nginx(root_, {.limitRate = 4 << 20});
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* path;
    const std::string* bytes;
  } cases[] = {
      {"one connection, small", {"-n", "1"}, "/small.bin", &small},
      {"four connections, small", {"-n", "4"}, "/small.bin", &small},
      {"one connection, large", {"-n", "1"}, "/large.bin", &large},
      {"four connections, large", {"-n", "4"}, "/large.bin", &large},
      {"ten added, small", {"--add", "10"}, "/small.bin", &small},
      {"ten added, large, limited", {"--add", "10"}, "/limited/large.bin", &large},
      {"eleven, large", {"-n", "11"}, "/large.bin", &large},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string folder = dir_.Folder("case" + std::to_string(n++)) + "/";
    Download d = Fetch(nginx.Url(c.path), folder, c.options);
    std::string name = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
    EXPECT_EQ(d.run.exitCode, 0) << c.name << "\n" << Describe(d);
    EXPECT_TRUE(ReadFile(folder + name) == *c.bytes) << c.name;
    EXPECT_EQ(testing_support::ListFolder(folder).size(), 1u) << c.name;
  }
}

TEST_F(NginxDownload, ASegmentComesInBoundedPiecesOverOneKeptConnection) {
  // The limit holds the first connection's plain answer back once its first
  // 2 MiB are through, so that it cannot read on into the second segment
  // before the second connection starts; each 1 MiB piece goes through whole.
  std::string bytes = testing_support::PatternBytes(6 * 1024 * 1024 + 17, 6);
  testing_support::WriteFile(root_ + "/f.bin", bytes);
  httptest::NginxServer nginx(root_, {.limitRate = 2 << 20});
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  Download d = Fetch(nginx.Url("/limited/f.bin"), out_, {"-n", "2"});
  ASSERT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_TRUE(ReadFile(out_ + "f.bin") == bytes);

  // "CONNECTION REQUEST bytes=FIRST-LAST" for every range request.
  struct Request {
    long connection, ordinal, first, last;
  };
  std::vector<Request> ranges;
  for (const std::string& line : nginx.ConnectionLog()) {
    Request r{};
    if (std::sscanf(line.c_str(), "%ld %ld bytes=%ld-%ld", &r.connection, &r.ordinal, &r.first,
                    &r.last) == 4) {
      ranges.push_back(r);
    }
  }
  ASSERT_GE(ranges.size(), 2u) << Describe(d);
  int continued = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Request& r = ranges[i];
    EXPECT_LE(r.last - r.first + 1, 1 << 20) << "bytes=" << r.first << "-" << r.last;
    for (size_t j = 0; j < i; ++j) {
      const Request& before = ranges[j];
      if (before.connection != r.connection || before.ordinal + 1 != r.ordinal ||
          before.last + 1 != r.first) {
        continue;
      }
      // The next piece of the same segment: the caller sees no new segment.
      ++continued;
      std::string at = " " + std::to_string(r.first) + " ";
      EXPECT_EQ(d.Count("SegmentStarted" + at) + d.Count("SegmentSwitched" + at), 0)
          << "a segment event at the piece starting at " << r.first << "\n"
          << Describe(d);
    }
  }
  EXPECT_GE(continued, 1) << Describe(d);
  EXPECT_EQ(d.Count("ConnectionStarted"), 2) << Describe(d);
  EXPECT_EQ(d.Sum("BytesReceived"), static_cast<int64_t>(bytes.size()));
}

TEST_F(NginxDownload, AFileBelowTheBufferSizeTakesOneConnection) {
  std::string bytes = testing_support::PatternBytes(20479, 4);
  testing_support::WriteFile(root_ + "/f.bin", bytes);
  httptest::NginxServer nginx(root_);
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  Download d = Fetch(nginx.Url("/f.bin"), out_, {"-n", "4", "--add", "10"});
  ASSERT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_TRUE(ReadFile(out_ + "f.bin") == bytes);
  EXPECT_EQ(nginx.AccessLog().size(), 1u);
  EXPECT_EQ(d.Count("ConnectionStarted"), 1);
}

TEST_F(NginxDownload, SameNameIsRenamedAndAnEncodedNameDecoded) {
  std::string bytes = testing_support::PatternBytes(5000, 5);
  testing_support::WriteFile(root_ + "/b c.zip", bytes);
  testing_support::WriteFile(out_ + "b c.zip", "the user's file");
  httptest::NginxServer nginx(root_);
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  Download renamed = Fetch(nginx.Url("/b%20c.zip"), out_);
  EXPECT_EQ(renamed.run.exitCode, 0) << Describe(renamed);
  EXPECT_EQ(ReadFile(out_ + "b c.zip"), "the user's file");
  EXPECT_TRUE(ReadFile(out_ + "b c(1).zip") == bytes);
  EXPECT_TRUE(renamed.Has("发现同名文件, 系统自动更名为" + out_ + "b c(1).zip"));

  Download again = Fetch(nginx.Url("/b%20c.zip"), out_);
  EXPECT_EQ(again.run.exitCode, 0) << Describe(again);
  EXPECT_TRUE(ReadFile(out_ + "b c(2).zip") == bytes);

  Download abort = Fetch(nginx.Url("/b%20c.zip"), out_, {"--on-exists", "abort"});
  EXPECT_EQ(abort.run.exitCode, 1);
  EXPECT_TRUE(abort.Has("发现同名文件, 用户选择放弃下载"));
  EXPECT_EQ(testing_support::ListFolder(out_).size(), 3u);

  // A save path that names a file is used as it stands.
  Download named = Fetch(nginx.Url("/b%20c.zip"), out_ + "chosen.bin");
  EXPECT_EQ(named.run.exitCode, 0) << Describe(named);
  EXPECT_TRUE(ReadFile(out_ + "chosen.bin") == bytes);
}

// ---------------------------------------------------------------- scripted faults

class ScriptedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Folder("root");
    bytes_ = testing_support::PatternBytes(100000, 7);
    testing_support::WriteFile(root_ + "/f.bin", bytes_);
  }
  std::string Out() { return dir_.Folder("out" + std::to_string(runs_++)) + "/"; }
  testing_support::TempDir dir_;
  std::string root_;
  std::string bytes_;
  int runs_ = 0;
};

struct Outcome {
  const char* name;
  const char* path;  // faults go into the path's first component
  std::vector<std::string> options;
  int exitCode;
  std::string message;  // a status text the run must report ("" for none)
};

// Where a case needs segment requests, the server sends slowly ("slow"), so
// that the first connection does not read the whole file on its own before
// the others have asked for their ranges.
TEST_F(ScriptedDownload, FaultsEndCompleteOrNameTheFailure) {
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  const Outcome cases[] = {
      {"segment connection closed early",
       "/~close-ranged-once=3000,slow=20/f.bin",
       {"-n", "4"},
       0,
       ""},
      {"every answer cut off after the bytes that came with its header",
       "/~close=2000/f.bin",
       {"-n", "1", "--retries", "100"},
       0,
       ""},
      {"every connection closed early",
       "/~close=30000/f.bin",
       {"-n", "1", "--retries", "10"},
       0,
       "有错误发生"},
      {"range ignored, four", "/~ignore-range,slow=20/f.bin", {"-n", "4"}, 0, "出现错误"},
      {"range ignored, ten added", "/~ignore-range,slow=20/f.bin", {"--add", "10"}, 0, "出现错误"},
      {"206 at a wrong offset",
       "/~wrong-offset=1000,slow=20/f.bin",
       {"-n", "4"},
       0,
       "返回的数据范围与请求不符"},
      {"file changes after the probe",
       "/~change,slow=20/f.bin",
       {"-n", "4"},
       0,
       "服务器上的文件已改变"},
      {"lowercase header names", "/~lower/f.bin", {"-n", "4"}, 0, ""},
      {"absolute redirect", "/~redirect-abs/f.bin", {"-n", "4"}, 0, "重定向到 [http://127.0.0.1:"},
      {"relative redirect", "/~redirect-rel/f.bin", {"-n", "2"}, 0, "重定向到 [../f.bin]"},
      {"rooted redirect", "/~redirect-root/f.bin", {}, 0, "重定向到 [/f.bin]"},
      {"chunked without length", "/~chunked/f.bin", {}, 1, "暂时不支持的传输编码 [chunked]"},
      {"header over 4096 bytes", "/~big-header/f.bin", {}, 1, "HTTP返回头部信息过长"},
      {"304", "/~status=304/f.bin", {}, 1, "暂时不支持的返回, 返回号[304]"},
      {"500", "/~status=500/f.bin", {}, 1, "暂时不支持的返回, 返回号[500]"},
      {"404", "/missing.bin", {}, 1, "出现错误"},
      {"ftp redirect",
       "/~redirect-ftp/f.bin",
       {},
       1,
       "COOKIE过长或获得重定向信息错误或不支持的协议"},
      {"redirect loop", "/~redirect-loop/f.bin", {}, 1, "重定向次数过多"},
      // The host is what follows the last "@"; user information is never sent.
      {"redirect with user information like a host",
       "/~redirect-userinfo/f.bin",
       {"-n", "2"},
       0,
       "重定向到 [http://127.0.0.1:******@127.0.0.1:"},
      {"redirect to a port past 65535",
       "/~redirect-port-wrap/f.bin",
       {},
       1,
       "COOKIE过长或获得重定向信息错误或不支持的协议"},
      {"redirect with control bytes",
       "/~redirect-raw/f.bin",
       {"-n", "2"},
       0,
       "GET /raw%09%00%1B%7F/../f.bin HTTP/1.1"},
  };
  for (const Outcome& c : cases) {
    std::string out = Out();
    Download d = Fetch(server.Url(c.path), out, c.options);
    EXPECT_EQ(d.run.exitCode, c.exitCode) << c.name << "\n" << Describe(d);
    if (!c.message.empty()) {
      EXPECT_TRUE(d.Has(c.message)) << c.name << "\n" << Describe(d);
    }
    std::vector<std::string> files = testing_support::ListFolder(out);
    if (c.exitCode == 0) {
      EXPECT_TRUE(ReadFile(out + "f.bin") == bytes_) << c.name;
      // Every byte written is reported once, those that came with a reply too.
      EXPECT_EQ(d.Sum("BytesReceived"), static_cast<int64_t>(bytes_.size())) << c.name;
      EXPECT_EQ(files.size(), 1u) << c.name;
    } else {
      // A failure before the size is known leaves nothing behind.
      EXPECT_TRUE(files.empty()) << c.name;
    }
  }
}

// User information that looks like a host and port is neither connected to
// nor sent: the server refuses a Host with "@" in it.
TEST_F(ScriptedDownload, UserInformationBeforeTheHostIsDropped) {
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  Download d = Fetch("http://127.0.0.1:1@127.0.0.1:" + std::to_string(server.port()) + "/f.bin",
                     out, {"-n", "2"});
  EXPECT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_TRUE(ReadFile(out + "f.bin") == bytes_);
  EXPECT_FALSE(d.Has("127.0.0.1:1@")) << Describe(d);
}

// The name a download is saved under: renamed past what is there, with no
// control byte in it, and on this system only "/" separates folders.
TEST_F(ScriptedDownload, SavedNamesMoveOnCarryNoControlBytesAndKeepBackslashes) {
  for (const char* name : {"a(1)b.bin", "Report(2023)final(1).pdf", "f\r\n\x1b.bin"}) {
    testing_support::WriteFile(root_ + "/" + name, bytes_);
  }
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> present;  // in the folder before the download
    std::string saved;                 // the name in the save folder, or a path below it
    std::string savePath = "";         // below the folder; "" for the folder itself
  } cases[] = {
      {"earlier parentheses",
       "/a(1)b.bin",
       {"a(1)b.bin", "a(1)b(1).bin", "a(1)b(2).bin"},
       "a(1)b(3).bin"},
      {"a year before the counter",
       "/Report(2023)final(1).pdf",
       {"Report(2023)final(1).pdf"},
       "Report(2023)final(2).pdf"},
      {"CR LF ESC from the address", "/f%0d%0a%1b.bin", {}, "f___.bin"},
      {"ESC BEL from Content-Disposition", "/~disposition=d%1B%07.bin/f.bin", {}, "d__.bin"},
      {"a backslash ends no folder", "/f.bin", {}, "out\\", "out\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Out();
    for (const std::string& name : c.present) testing_support::WriteFile(out + name, "old");
    Download d = Fetch(server.Url(c.path), out + c.savePath);
    EXPECT_EQ(d.run.exitCode, 0) << Describe(d);
    EXPECT_TRUE(ReadFile(out + c.saved) == bytes_) << Describe(d);
    EXPECT_EQ(testing_support::ListFolder(out).size(), c.present.size() + 1);
  }
}

TEST_F(ScriptedDownload, FourConnectionsAskForRangesAtTheQuarterPoints) {
  // The probe's body is held until the three range requests have come in:
  // a first connection that got its quarter before the others started would
  // read on into their segments over its own socket and ask for no range.
  httptest::ScriptedHttpServer server(root_, {"hold-body=3"});
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  Download d = Fetch(server.Url("/f.bin"), out, {"-n", "4", "--timeout", "30"});
  ASSERT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_TRUE(ReadFile(out + "f.bin") == bytes_);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u) << Describe(d);
  EXPECT_EQ(requests[0].find("\"range\":"), std::string::npos) << requests[0];
  for (const char* range : {"bytes=25000-49999", "bytes=50000-74999", "bytes=75000-99999"}) {
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const std::string& r) {
                              return r.find(std::string("\"range\": \"") + range + "\"") !=
                                     std::string::npos;
                            }),
              1)
        << range;
  }
  EXPECT_EQ(d.Count("SegmentStarted 25000 50000"), 1) << Describe(d);
  EXPECT_EQ(d.Count("SizeKnown 100000 " + out + "f.bin"), 1) << Describe(d);
}

TEST_F(ScriptedDownload, AKeptConnectionTheServerDroppedIsReplacedWithoutARetry) {
  // Every piece after a connection's first finds its connection closed; with
  // one retry per connection, counting those as retries would fail the run.
  std::string bytes = testing_support::PatternBytes(3 * 1024 * 1024, 8);
  testing_support::WriteFile(root_ + "/big.bin", bytes);
  // The probe's body waits for the first range request, so that the first
  // connection cannot read on through the whole file alone.
  httptest::ScriptedHttpServer server(root_, {"kept-promise", "hold-body=1"});
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  Download d = Fetch(server.Url("/big.bin"), out, {"-n", "2", "--retries", "1"});
  ASSERT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_TRUE(ReadFile(out + "big.bin") == bytes);
  EXPECT_FALSE(d.Has("后重试")) << Describe(d);
  int ranged = 0;
  for (const std::string& r : server.Requests())
    ranged += r.find("\"range\":") != std::string::npos;
  EXPECT_GE(ranged, 2) << Describe(d);
  EXPECT_EQ(d.Sum("BytesReceived"), static_cast<int64_t>(bytes.size()));
}

TEST_F(ScriptedDownload, RangeIgnoredStopsSplittingAndTheFirstConnectionReadsOn) {
  httptest::ScriptedHttpServer server(root_, {"ignore-range", "slow=20"});
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  Download d = Fetch(server.Url("/f.bin"), out, {"-n", "4", "--add", "10"});
  ASSERT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_TRUE(ReadFile(out + "f.bin") == bytes_);
  // The three segment requests fail; no further split is tried after them.
  EXPECT_LE(server.Requests().size(), 4u) << Describe(d);
  EXPECT_GE(d.Count("SegmentSwitched"), 1);
}

TEST_F(ScriptedDownload, CookieGoesOnlyToTheHostThatSetItAndNeverWithRanges) {
  httptest::ScriptedHttpServer server(root_, {"slow=20"});
  ASSERT_TRUE(server.ok());
  Download same = Fetch(server.Url("/~redirect-rel,cookie/f.bin"), Out(), {"-n", "4"});
  ASSERT_EQ(same.run.exitCode, 0) << Describe(same);
  std::vector<std::string> requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("\"cookie\":"), std::string::npos);
  EXPECT_NE(requests[1].find("\"cookie\": \"sid=42\""), std::string::npos) << requests[1];
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].find("\"cookie\":"), std::string::npos) << requests[i];
    EXPECT_NE(requests[i].find("\"if-range\": \"\\\"v0-100000\\\"\""), std::string::npos)
        << requests[i];
  }

  Download other = Fetch(server.Url("/~redirect-other,cookie/f.bin"), Out());
  ASSERT_EQ(other.run.exitCode, 0) << Describe(other);
  requests = server.Requests();
  EXPECT_NE(requests.back().find("\"host\": \"localhost:"), std::string::npos);
  EXPECT_EQ(requests.back().find("\"cookie\":"), std::string::npos) << requests.back();
}

TEST_F(ScriptedDownload, ContentDispositionNamesTheFileInAFolderOnly) {
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  Download folder = Fetch(server.Url("/~disposition=pkg v2.zip/f.bin"), out);
  ASSERT_EQ(folder.run.exitCode, 0) << Describe(folder);
  EXPECT_TRUE(ReadFile(out + "pkg v2.zip") == bytes_);

  Download file = Fetch(server.Url("/~disposition=pkg v2.zip/f.bin"), out + "mine.bin");
  ASSERT_EQ(file.run.exitCode, 0) << Describe(file);
  EXPECT_TRUE(ReadFile(out + "mine.bin") == bytes_);

  // A name that climbs out of the folder keeps only its last part.
  httptest::ScriptedHttpServer climber(root_, {"disposition=../../evil.zip"});
  ASSERT_TRUE(climber.ok());
  Download climbing = Fetch(climber.Url("/f.bin"), out);
  ASSERT_EQ(climbing.run.exitCode, 0) << Describe(climbing);
  EXPECT_TRUE(ReadFile(out + "evil.zip") == bytes_);
}

TEST_F(ScriptedDownload, ZeroSizeAndStreamingFailAtTheFirstConnection) {
  testing_support::WriteFile(root_ + "/empty.bin", "");
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  Download empty = Fetch(server.Url("/empty.bin"), out);
  EXPECT_EQ(empty.run.exitCode, 1);
  EXPECT_TRUE(empty.Has("创建文件错误，超出最大支持下载长度或磁盘是可写或磁盘没有空间"));
  EXPECT_EQ(empty.Count("SizeKnown"), 0);
  EXPECT_EQ(empty.Count("ConnectionFailed"), 1);

  Download stream = Fetch("mms://127.0.0.1:" + std::to_string(server.port()) + "/x.asf", out);
  EXPECT_EQ(stream.run.exitCode, 1);
  EXPECT_TRUE(stream.Has("暂不支持流媒体协议"));
  EXPECT_TRUE(testing_support::ListFolder(out).empty());
}

TEST_F(ScriptedDownload, AFileThatCameWithTheReplyIsOneReceive) {
  testing_support::WriteFile(root_ + "/tiny.bin", "0123456789");
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  Download d = Fetch(server.Url("/tiny.bin"), out);
  ASSERT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_EQ(ReadFile(out + "tiny.bin"), "0123456789");
  EXPECT_EQ(d.Count("BytesReceived 10 0"), 1) << Describe(d);
  EXPECT_EQ(d.Count("BytesReceived"), 1) << Describe(d);
}

TEST_F(ScriptedDownload, ThroughAProxyTheWholeAddressAndRangesAreSent) {
  // The scripted server answers absolute request targets as a proxy would.
  httptest::ScriptedHttpServer proxy(root_, {"slow=20"});
  ASSERT_TRUE(proxy.ok());
  std::string out = Out();
  Download d = Fetch("http://files.invalid/f.bin", out,
                     {"-n", "4", "--proxy", "127.0.0.1:" + std::to_string(proxy.port())});
  ASSERT_EQ(d.run.exitCode, 0) << Describe(d);
  EXPECT_TRUE(ReadFile(out + "f.bin") == bytes_);
  EXPECT_TRUE(d.Has("正在连接代理服务器 [127.0.0.1:" + std::to_string(proxy.port()) + "]"));
  std::vector<std::string> requests = proxy.Requests();
  ASSERT_GE(requests.size(), 2u);
  for (const std::string& request : requests) {
    EXPECT_NE(request.find("\"path\": \"http://files.invalid/f.bin\""), std::string::npos)
        << request;
    EXPECT_NE(request.find("\"host\": \"files.invalid\""), std::string::npos) << request;
  }
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
    return r.find("\"range\": \"bytes=") != std::string::npos;
  }));
}

TEST_F(ScriptedDownload, LimitsFailForGoodWithAMessage) {
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  httptest::ScriptedHttpServer huge(root_, {"length=2147483648"});
  ASSERT_TRUE(huge.ok());
  std::string out = Out();
  const char* kCreate = "创建文件错误，超出最大支持下载长度或磁盘是可写或磁盘没有空间";
  struct Case {
    const char* name;
    std::string url;
    std::string savePath;
    std::string message;
  } cases[] = {
      {"request over 1023 characters", server.Url("/" + std::string(1100, 'a') + ".bin"), out,
       "请求信息过长"},
      {"local path over its field", server.Url("/f.bin"), "/tmp/" + std::string(4085, 'd') + "/",
       kCreate},
      {"2^31 bytes", huge.Url("/f.bin"), out, kCreate},
  };
  for (const Case& c : cases) {
    Download d = Fetch(c.url, c.savePath);
    EXPECT_EQ(d.run.exitCode, 1) << c.name << "\n" << Describe(d);
    EXPECT_TRUE(d.Has(c.message)) << c.name << "\n" << Describe(d);
    EXPECT_EQ(d.Count("SizeKnown"), 0) << c.name;
  }
  EXPECT_TRUE(testing_support::ListFolder(out).empty());
}

// Ctrl-C, a closed terminal (SIGHUP) and SIGTERM all cancel: exit 130, the
// unfinished file kept as NAME.part, with the bytes that had arrived.
TEST_F(ScriptedDownload, InterruptsCancelAndKeepWhatArrivedAsAnUnfinishedFile) {
  httptest::ScriptedHttpServer server(root_, {"slow=200"});
  ASSERT_TRUE(server.ok());
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::string out = Out();
    testing_support::TempDir logs;
    testing_support::BackgroundProcess child;
    ASSERT_TRUE(child.Start(
        {std::string(TEST_BINARY_DIR) + "/download", "-q", "--events", server.Url("/f.bin"), out},
        logs.File("output")));
    // Cancel once the file exists and a few blocks have arrived.
    for (int i = 0; i < 1000; ++i) {
      std::string so_far = ReadFile(logs.File("output"));
      size_t seen = 0;
      for (size_t at = so_far.find("BytesReceived"); at != std::string::npos;
           at = so_far.find("BytesReceived", at + 1)) {
        ++seen;
      }
      if (seen >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.Signal(signal);
    EXPECT_EQ(child.Wait(30000), 130) << ReadFile(logs.File("output"));
    // Nothing under the final name could pass for the file: what arrived is
    // kept under a name that shows it is unfinished, and the count said is
    // the one TaskFinished carried.
    EXPECT_FALSE(testing_support::PathExists(out + "f.bin"));
    std::string partial = ReadFile(out + "f.bin.part");
    EXPECT_EQ(partial.size(), bytes_.size()) << "the file keeps its full size";
    std::string output = ReadFile(logs.File("output"));
    size_t finished = output.find("TaskFinished ");
    ASSERT_NE(finished, std::string::npos) << output;
    long long carried = std::atoll(output.c_str() + finished + std::strlen("TaskFinished "));
    size_t said = output.find("download: cancelled; ");
    ASSERT_NE(said, std::string::npos) << output;
    long long kept = std::atoll(output.c_str() + said + std::strlen("download: cancelled; "));
    EXPECT_GT(kept, 0) << output;
    EXPECT_EQ(kept, carried) << output;
    EXPECT_TRUE(
        partial.compare(0, static_cast<size_t>(kept), bytes_, 0, static_cast<size_t>(kept)) == 0);
    EXPECT_NE(output.find("kept in the unfinished file " + out + "f.bin.part"), std::string::npos)
        << output;
  }
}

TEST(DownloadCommand, UsageErrorsExitTwoAndHelpExplains) {
  std::string program = std::string(TEST_BINARY_DIR) + "/download";
  struct Case {
    std::vector<std::string> arguments;
    const char* said;
  };
  const Case cases[] = {
      {{}, "no URL given"},
      {{"-n"}, "option -n needs a value"},
      {{"-n", "x", "http://h/f"}, "bad value for -n: x"},
      {{"-n0", "http://h/f"}, "bad value for -n: 0"},
      {{"--connections=", "http://h/f"}, "bad value for --connections: "},
      {{"--timeout", "0", "http://h/f"}, "bad value for --timeout: 0"},
      {{"--timeout", "2x", "http://h/f"}, "bad value for --timeout: 2x"},
      {{"--retry-wait=1.2.3", "http://h/f"}, "bad value for --retry-wait"},
      {{"--limit-rate", "5T", "http://h/f"}, "bad value for --limit-rate: 5T"},
      {{"--limit-rate", "3G", "http://h/f"}, "bad value for --limit-rate: 3G"},
      {{"--limit", "1k0", "http://h/f"}, "bad value for --limit: 1k0"},
      {{"--quiet=yes", "http://h/f"}, "option --quiet takes no value"},
      {{"-qz", "http://h/f"}, "unknown option -z"},
      {{"--mode", "fast", "http://h/f"}, "--mode is binary"},
      {{"--bogus", "http://h/f"}, "unknown option --bogus"},
      {{"a", "b", "c"}, "too many arguments: c"},
      {{"http://h/f", "ftp://h/g"}, "one URL at a time: ftp://h/g"},
      {{"-o", "x.bin", "http://h/f", "save"}, "a save path and -o or -d"},
      {{"-o", "dir/", "http://h/f"}, "-o names a file"},
      {{"gopher://h/f"}, "gopher://h/f"},
      // A port past 65535 or not in digits never wraps onto another.
      {{"http://127.0.0.1:70000/f"}, "http://127.0.0.1:70000/f"},
      {{"http://127.0.0.1:-1/f"}, "http://127.0.0.1:-1/f"},
      // So does a proxy's, which has to be a number.
      {{"-x", "127.0.0.1:70000", "http://h/f"}, "bad value for -x: 127.0.0.1:70000 (the port"},
      {{"--proxy=proxy:http", "http://h/f"}, "bad value for --proxy: proxy:http (the port"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    RunResult r = testing_support::RunProgram(argv);
    EXPECT_EQ(r.exitCode, 2) << c.said;
    EXPECT_NE(r.errors.find(c.said), std::string::npos) << r.errors;
  }
  RunResult help = testing_support::RunProgram({program, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* word : {"--connections N", "--add N", "--output FILE", "--limit-rate", "--proxy",
                           "--on-exists", "--events", "SECONDS", "130"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }
  RunResult version = testing_support::RunProgram({program, "-V"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output.rfind("download ", 0), 0u) << version.output;
}

}  // namespace
