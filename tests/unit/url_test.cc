#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "download/connection.h"

namespace {

struct UrlCase {
  const char* address;
  int32_t type;
  uint16_t port;
  std::optional<std::string> authority;
  std::optional<std::string> path;
};

const UrlCase kUrlCases[] = {
    // every scheme with its default port
    {"http://example.com/a/b.zip", dl::kUrlHttp, 80, "example.com", "/a/b.zip"},
    {"ftp://example.com/pub/f.zip", dl::kUrlFtp, 21, "example.com", "/pub/f.zip"},
    {"mms://media.example/clip", dl::kUrlMms, 1755, "media.example", "/clip"},
    {"mmst://media.example/clip", dl::kUrlMms, 1755, "media.example", "/clip"},
    {"rtsp://media.example/clip", dl::kUrlRtsp, 554, "media.example", "/clip"},
    // the scheme test reads a lower-cased copy; the parts keep their case
    {"HTTP://WWW.Example.COM/Some Path", dl::kUrlHttp, 80, "WWW.Example.COM", "/Some Path"},
    {"fTp://Host/X", dl::kUrlFtp, 21, "Host", "/X"},
    // the chain goes on after a failed test: "tp://" sums like FTP's prefix
    {"htp://host/file", dl::kUrlFtp, 21, "host", "/file"},
    // "tsp://" fails HTTP, FTP, MMS and MMST and is taken as RTSP
    {"htsp://host/s", dl::kUrlRtsp, 554, "host", "/s"},
    // a chain never runs the tests before its first letter's place
    {"fttp://host/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"mtp://host/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"rms://host/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"xttp://host/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    // https is matched by its whole prefix; near-misses are no address
    {"https://host/x", dl::kUrlHttps, 443, "host", "/x"},
    {"HTTPS://Host:8443/X", dl::kUrlHttps, 8443, "Host:8443", "/X"},
    {"https://host", dl::kUrlHttps, 443, std::nullopt, std::nullopt},
    {"httpss://host/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"https:/host/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    // ports
    {"http://host:8080/x", dl::kUrlHttp, 8080, "host:8080", "/x"},
    {"http://host:65535/x", dl::kUrlHttp, 65535, "host:65535", "/x"},
    {"http://host:/x", dl::kUrlHttp, 0, "host:", "/x"},
    // a port that is not decimal digits up to 65535 makes the address invalid
    {"http://host:12ab/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"http://host:abc/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"http://host:65536/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"http://host:70000/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"http://host:-1/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"http://host:99999999999999999999/x", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    // the port follows the host, which follows the last "@"
    {"http://127.0.0.1:1@127.0.0.2:2/x", dl::kUrlHttp, 2, "127.0.0.1:1@127.0.0.2:2", "/x"},
    {"http://a@b:c@h/x", dl::kUrlHttp, 80, "a@b:c@h", "/x"},
    {"ftp://user:secret@host:2121/f", dl::kUrlFtp, 2121, "user:secret@host:2121", "/f"},
    {"ftp://user:secret@host/f", dl::kUrlFtp, 21, "user:secret@host", "/f"},
    {"ftp://user@host:99/f", dl::kUrlFtp, 99, "user@host:99", "/f"},
    // no "/" after the authority, or an empty authority: no parts
    {"http://host", dl::kUrlHttp, 80, std::nullopt, std::nullopt},
    {"http://host:8080", dl::kUrlHttp, 80, std::nullopt, std::nullopt},
    {"http:///path", dl::kUrlHttp, 80, std::nullopt, std::nullopt},
    {"ftp://", dl::kUrlFtp, 21, std::nullopt, std::nullopt},
    // short texts are read only as far as they go
    {"", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"h", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    {"http:/", dl::kUrlNone, 65535, std::nullopt, std::nullopt},
    // the path runs to the end, later slashes and all
    {"http://h/a?b=/c#d", dl::kUrlHttp, 80, "h", "/a?b=/c#d"},
};

TEST(ParseUrl, Table) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(c.address);
    dl::UrlParts parts = dl::ParseUrl(c.address);
    EXPECT_EQ(parts.type, c.type);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.authority, c.authority);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(ProxyPort, DigitsAfterTheLastColonOr80) {
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"proxy", 80},
      {"proxy:8080", 8080},
      {"127.0.0.1:1", 1},
      {"proxy:65535", 65535},
      {"a:b:3128", 3128},
      // no port at all, or one that would wrap onto another
      {"proxy:", std::nullopt},
      {"proxy:0", std::nullopt},
      {"proxy:65536", std::nullopt},
      {"proxy:99999999999999999999", std::nullopt},
      {"proxy:80x", std::nullopt},
      {"proxy:+80", std::nullopt},
      {"proxy:-1", std::nullopt},
      {"proxy: 80", std::nullopt},
      {"proxy:http", std::nullopt},
  };
  for (const auto& [proxy, port] : cases) EXPECT_EQ(dl::ProxyPort(proxy), port) << proxy;
}

TEST(ParseUrl, NoAddress) {
  dl::UrlParts parts = dl::ParseUrl(nullptr);
  EXPECT_EQ(parts.type, dl::kUrlNone);
  EXPECT_EQ(parts.port, 65535);
  EXPECT_FALSE(parts.authority);
  EXPECT_FALSE(parts.path);
}

TEST(ParseUrl, SchemeBytesCountSigned) {
  // "ttp:_" sums to 497 and the byte 0xFF counts -1: 496, the HTTP sum.
  dl::UrlParts parts = dl::ParseUrl("http:_\xFFhost/x");
  EXPECT_EQ(parts.type, dl::kUrlHttp);
  EXPECT_EQ(parts.authority, "host");
  EXPECT_EQ(parts.path, "/x");
  // Read unsigned, "<<<<8" (296) and 0xC8 (200) would make 496 too.
  EXPECT_EQ(dl::ParseUrl("h<<<<8\xC8host/x").type, dl::kUrlNone);
}

TEST(IsDottedQuad, Table) {
  struct Case {
    const char* text;
    int expected;
  } const cases[] = {
      {"127.0.0.1", 1},
      {"255.255.255.255", 1},
      {"010.001.000.255", 1},
      {"1..2.3", 1},
      {"0.0.0.0", 1},
      {"256.1.1.1", 0},
      {"1.2.3.1000", 0},
      {"1.2.3", 0},
      {"1.2.3.4.", 0},
      {"1.2.3.4.5", 0},
      {"a.b.c.d", 0},
      {"1.2.3.-4", 0},
      {"1.2.3. 4", 0},
      {"", 0},
      {"1234", 0},
      {"localhost", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dl::IsDottedQuad(c.text), c.expected) << c.text;
  }
}

TEST(MapSocketError, ListedNumbersGiveTheirNegative) {
  for (int n : {10004, 10014, 10022, 10035, 10036, 10038, 10040, 10045, 10050, 10052, 10053, 10054,
                10056, 10057, 10058, 10060, 10093}) {
    EXPECT_EQ(dl::MapSocketError(n), -n) << n;
  }
  for (int n : {0, 1, -1, 10055, 10061, 10065, 11001, 104}) {
    EXPECT_EQ(dl::MapSocketError(n), dl::kErrUnknownSocket) << n;
  }
}

TEST(SocketErrorText, SixteenRowsAndNoneForOthers) {
  int withText = 0;
  for (int code = -10100; code <= 0; ++code) {
    if (dl::SocketErrorText(code) != nullptr) ++withText;
  }
  EXPECT_EQ(withText, 16);
  EXPECT_EQ(dl::SocketErrorText(-10056), nullptr);
  EXPECT_STREQ(dl::SocketErrorText(-10054), "远程主机强迫关闭了一个现有的连接。");
  EXPECT_STREQ(dl::SocketErrorText(-10022), "过程调用无效。");
}

}  // namespace
