// The text steps of HTTP: building requests, finding and parsing answers'
// headers, file names from Content-Disposition, and following redirects.
#include "download/http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dl::BuildHttpRequest;
using dl::HttpResponseInfo;
using dl::HttpTaskInfo;

TEST(BuildHttpRequest, DirectRequestCarriesTheFixedLinesInOrder) {
  std::string text = BuildHttpRequest(std::nullopt, "/dir/a%20b.zip", "example.test:8080",
                                      std::string("http://example.test:8080/dir"), std::nullopt,
                                      std::string("Cookie: id=1\r\n"));
  EXPECT_EQ(text,
            "GET /dir/a%20b.zip HTTP/1.1\r\n"
            "Host: example.test:8080\r\n"
            "Accept: */*\r\n"
            "Referer: http://example.test:8080/dir\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Cookie: id=1\r\n"
            "Pragma: no-cache\r\n"
            "Cache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n");
}

TEST(BuildHttpRequest, SegmentRequestWithoutRefererCarriesItsRangeLines) {
  std::string text = BuildHttpRequest(std::nullopt, "/f", "h", std::nullopt, std::string("UA"),
                                      std::nullopt, "Range: bytes=25000-\r\nIf-Range: \"e1\"\r\n");
  EXPECT_EQ(text,
            "GET /f HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nUser-Agent: UA\r\n"
            "Range: bytes=25000-\r\nIf-Range: \"e1\"\r\n"
            "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

TEST(BuildHttpRequest, ProxyRequestCarriesRangeButNoCookie) {
  std::string plain =
      BuildHttpRequest(std::string("proxy:3128"), "http://h/f", "h", std::string("http://h"),
                       std::string("UA"), std::string("Cookie: a=b\r\n"));
  EXPECT_EQ(plain,
            "GET http://h/f HTTP/1.1\r\nHost: h\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Proxy-Connection: Keep-Alive\r\n\r\n");
  std::string ranged = BuildHttpRequest(std::string("proxy"), "http://h/f", "h", std::nullopt,
                                        std::nullopt, std::nullopt, "Range: bytes=7-\r\n");
  EXPECT_NE(ranged.find("Proxy-Connection: Keep-Alive\r\nRange: bytes=7-\r\n\r\n"),
            std::string::npos);
}

TEST(FindHttpHeader, FindsTheStatusLineAndTheBody) {
  EXPECT_FALSE(dl::FindHttpHeader("HTTP/1.1 200 OK\r\nA: b\r\n"));
  EXPECT_FALSE(dl::FindHttpHeader("garbage\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"));
  std::string text = "xxHTTP/1.0 200 OK\r\nA: b\r\n\r\nBODY";
  auto span = dl::FindHttpHeader(text);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->start, 2u);
  EXPECT_EQ(text.substr(span->start, span->length), "HTTP/1.0 200 OK\r\nA: b\r\n\r\n");
  EXPECT_EQ(text.substr(span->bodyStart), "BODY");
}

struct ParseCase {
  const char* name;
  std::string header;
  int status;
  int32_t length;
  int32_t rangeStart;
};

TEST(ParseHttpHeader, StatusLengthAndRangeByTable) {
  const ParseCase cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 200, 100000, -1},
      {"lowercase, blanks", "HTTP/1.1 200 OK\r\ncontent-length:   42  \r\n\r\n", 200, 42, -1},
      {"tab after colon", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:\t7\r\n\r\n", 200, 7, -1},
      {"not at a line start", "HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", 200, -1, -1},
      {"in a value", "HTTP/1.1 200 OK\r\nX: Content-Length: 5\r\n\r\n", 200, -1, -1},
      {"absent", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, -1, -1},
      {"2^31 - 1", "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", 200, 2147483647, -1},
      {"2^31", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", 200,
       dl::kHttpLengthTooLarge, -1},
      {"huge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 200,
       dl::kHttpLengthTooLarge, -1},
      {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", 200, -1, -1},
      {"206", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 25000-99999/100000\r\n\r\n", 206, -1,
       25000},
      {"206 lowercase", "HTTP/1.1 206 Partial\r\ncontent-range:bytes 7-9/10\r\n\r\n", 206, -1, 7},
      {"206 without range", "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\n", 206, -1, -1},
      {"302 length", "HTTP/1.1 302 Found\r\nContent-Length: 5\r\nLocation: /x\r\n\r\n", 302, 5, -1},
      {"404 nothing", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", 404, -1, -1},
      {"500", "HTTP/1.0 500 Oops\r\nContent-Length: 5\r\n\r\n", 500, -1, -1},
  };
  for (const ParseCase& c : cases) {
    HttpResponseInfo info = dl::ParseHttpHeader(c.header);
    EXPECT_EQ(info.status, c.status) << c.name;
    EXPECT_EQ(info.contentLength, c.length) << c.name;
    EXPECT_EQ(info.rangeStart, c.rangeStart) << c.name;
  }
}

TEST(ParseHttpHeader, RangeEndAndWhetherTheServerKeepsTheConnection) {
  struct Case {
    const char* name;
    const char* header;
    int32_t rangeEnd;
    bool keeps;
  } cases[] = {
      {"1.1 default", "HTTP/1.1 206 P\r\nContent-Range: bytes 5-9/10\r\n\r\n", 9, true},
      {"1.1 close, any case",
       "HTTP/1.1 206 P\r\nContent-Range: bytes 5-9/10\r\nconnection: Close\r\n\r\n", 9, false},
      {"1.1 token list", "HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\n\r\n", -1, false},
      {"1.0 default", "HTTP/1.0 206 P\r\nContent-Range: bytes 5-9/10\r\n\r\n", 9, false},
      {"1.0 keep-alive",
       "HTTP/1.0 206 P\r\nContent-Range: bytes 5-9/10\r\nConnection: Keep-Alive\r\n\r\n", 9, true},
      {"no end", "HTTP/1.1 206 P\r\nContent-Range: bytes 5-\r\n\r\n", -1, true},
      {"end before start", "HTTP/1.1 206 P\r\nContent-Range: bytes 9-5/10\r\n\r\n", -1, true},
      {"end too large", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-2147483648/3000000000\r\n\r\n",
       -1, true},
      {"not HTTP", "ICY 200 OK\r\n\r\n", -1, false},
  };
  for (const Case& c : cases) {
    HttpResponseInfo info = dl::ParseHttpHeader(c.header);
    EXPECT_EQ(info.rangeEnd, c.rangeEnd) << c.name;
    EXPECT_EQ(info.keepsConnection, c.keeps) << c.name;
  }
}

TEST(ParseHttpHeader, CompleteLengthDisagreeingLengthsAndTransferCoding) {
  struct Case {
    const char* name;
    const char* header;
    int32_t rangeTotal;
    bool conflict;
    const char* coding;
  } cases[] = {
      {"total", "HTTP/1.1 206 P\r\nContent-Range: bytes 5-9/200000\r\n\r\n", 200000, false, ""},
      {"unknown total", "HTTP/1.1 206 P\r\nContent-Range: bytes 5-9/*\r\n\r\n", -1, false, ""},
      {"total past 2^31", "HTTP/1.1 206 P\r\nContent-Range: bytes 5-9/3000000000\r\n\r\n",
       INT32_MAX, false, ""},
      {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\ncontent-length:7\r\n\r\n", -1,
       false, ""},
      {"lengths differ", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Length: 99\r\n\r\n",
       -1, true, ""},
      {"lengths differ in a 206",
       "HTTP/1.1 206 P\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", -1, true, ""},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", -1, false, "chunked"},
  };
  for (const Case& c : cases) {
    HttpResponseInfo info = dl::ParseHttpHeader(c.header);
    EXPECT_EQ(info.rangeTotal, c.rangeTotal) << c.name;
    EXPECT_EQ(info.lengthConflict, c.conflict) << c.name;
    EXPECT_EQ(info.transferEncoding.value_or(""), c.coding) << c.name;
  }
}

TEST(PieceLast, BoundedByThePieceSizeAndTheSegmentEnd) {
  constexpr int32_t piece = dl::kHttpPieceSize;
  EXPECT_EQ(dl::PieceLast(0, 10 * piece), piece - 1);
  EXPECT_EQ(dl::PieceLast(100, 100 + piece / 2), 100 + piece / 2 - 1);
  EXPECT_EQ(dl::PieceLast(7, 7 + piece), 7 + piece - 1);
  // A segment end at or before the offset still asks for one byte.
  EXPECT_EQ(dl::PieceLast(50, 50), 50);
  EXPECT_EQ(dl::PieceLast(INT32_MAX - 10, INT32_MAX), INT32_MAX - 1);
}

TEST(BuildHttpRequest, KeepAliveReplacesTheCloseLine) {
  std::string text = BuildHttpRequest(std::nullopt, "/f", "h", std::nullopt, std::string("UA"),
                                      std::nullopt, "Range: bytes=0-9\r\n", true);
  EXPECT_NE(text.find("Range: bytes=0-9\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find("close"), std::string::npos);
}

TEST(ParseHttpHeader, TextFieldsAnyCaseAndOnlyForKnownStatuses) {
  HttpResponseInfo info = dl::ParseHttpHeader(
      "HTTP/1.1 302 Found\r\nlocation: http://b/x\r\nset-cookie: id=7; Path=/\r\n"
      "ETag: \"abc\"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "Content-Disposition: attachment; filename=\"a b.zip\"\r\nServer: s\r\n\r\n");
  EXPECT_EQ(info.location, "http://b/x");
  EXPECT_EQ(info.setCookie, "id=7; Path=/");
  EXPECT_EQ(info.etag, "\"abc\"");
  EXPECT_EQ(info.lastModified, "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(info.contentDisposition, "attachment; filename=\"a b.zip\"");
  EXPECT_EQ(info.server, "s");

  HttpResponseInfo other =
      dl::ParseHttpHeader("HTTP/1.1 304 Not Modified\r\nLocation: /x\r\nServer: s\r\n\r\n");
  EXPECT_EQ(other.status, 304);
  EXPECT_FALSE(other.location);
  EXPECT_FALSE(other.server);
  // Location belongs to redirects only.
  EXPECT_FALSE(dl::ParseHttpHeader("HTTP/1.1 200 OK\r\nLocation: /x\r\n\r\n").location);
}

TEST(ParseHttpHeader, AStrayCarriageReturnEndsTheValue) {
  HttpResponseInfo info = dl::ParseHttpHeader(
      "HTTP/1.1 302 Found\r\nLocation: /a\rInjected: 1\r\nETag: \"x\"\rY\r\n\r\n");
  EXPECT_EQ(info.location, "/a");
  EXPECT_EQ(info.etag, "\"x\"");
}

TEST(DispositionFileName, QuotedUnquotedAndAbsent) {
  EXPECT_EQ(dl::DispositionFileName("attachment; filename=\"pkg v2.zip\""), "pkg v2.zip");
  EXPECT_EQ(dl::DispositionFileName("attachment; filename=pkg.zip\r"), "pkg.zip");
  EXPECT_EQ(dl::DispositionFileName("attachment; filename=pkg.zip; size=3"), "pkg.zip");
  EXPECT_EQ(dl::DispositionFileName("attachment; filename=\"half"), "\"half");
  EXPECT_FALSE(dl::DispositionFileName("attachment"));
  EXPECT_FALSE(dl::DispositionFileName("attachment; filename*=UTF-8''x.zip"));
}

struct RedirectCase {
  const char* name;
  bool proxy;
  std::string target;
  std::string location;
  int result;
  std::string newTarget;
  std::string newHost;
  uint16_t port;
  std::optional<std::string> referer;
};

TEST(ApplyRedirect, LocationsByTable) {
  const RedirectCase cases[] = {
      {"absolute, other host, no port", false, "/a/b.zip", "http://other.test/c/d.zip", 1,
       "/c/d.zip", "other.test", 80, "http://other.test/c"},
      {"absolute with port", false, "/a", "http://o:8081/x", 1, "/x", "o:8081", 8081,
       "http://o:8081"},
      {"absolute, capital scheme", false, "/a", "HTTP://o/x", 1, "/x", "o", 80, "HTTP://o"},
      {"relative", false, "/dir/old.zip", "new/file.zip", 1, "/dir/new/file.zip", "h:81", 81,
       "http://h:81/new"},
      {"rooted", false, "/dir/old.zip", "/other/file.zip", 1, "/other/file.zip", "h:81", 81,
       "http://h:81/other"},
      {"ftp", false, "/a", "ftp://h/f", 0, "/a", "h:81", 81, std::nullopt},
      {"proxy absolute", true, "http://h:81/a", "http://o/x", 1, "http://o/x", "o", 80, "http://o"},
      {"proxy relative", true, "http://h:81/dir/old.zip", "new.zip", 1, "http://h:81/dir/new.zip",
       "h:81", 81, "http://h:81"},
      {"proxy rooted", true, "http://h:81/dir/old.zip", "/x/y.zip", 1, "http://h:81/x/y.zip",
       "h:81", 81, "http://h:81/x"},
  };
  for (const RedirectCase& c : cases) {
    HttpTaskInfo info;
    info.host = "h:81";
    info.requestTarget = c.target;
    HttpResponseInfo response;
    response.status = 302;
    response.location = c.location;
    uint16_t port = 81;
    EXPECT_EQ(dl::ApplyRedirect(info, response, c.proxy, port), c.result) << c.name;
    if (c.result == 0) continue;
    EXPECT_EQ(info.requestTarget, c.newTarget) << c.name;
    EXPECT_EQ(info.host, c.newHost) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(info.referer, c.referer) << c.name;
  }
}

// Entering TLS is followed, leaving it never; a relative location keeps the
// scheme, and over TLS the target is a path also through a proxy (the
// request goes inside the tunnel).
TEST(ApplyRedirect, SchemeChanges) {
  struct Case {
    const char* name;
    bool secure;
    bool proxy;
    std::string target;
    std::string location;
    int result;
    std::string newTarget;
    std::string newHost;
    uint16_t port;
    std::optional<std::string> referer;
  };
  const Case cases[] = {
      {"http to https", false, false, "/a", "https://o:8443/d/f.zip", 1, "/d/f.zip", "o:8443", 8443,
       "https://o:8443/d"},
      {"http to https, default port", false, false, "/a", "HTTPS://o/f", 1, "/f", "o", 443,
       "HTTPS://o"},
      {"http to https through a proxy", false, true, "http://h:81/a", "https://o/f", 1, "/f", "o",
       443, "https://o"},
      {"https to http", true, false, "/a", "http://o/f", dl::kRedirectDowngrade, "/a", "h:81", 81,
       std::nullopt},
      {"https to http, capitals", true, true, "/a", "HTTP://o/f", dl::kRedirectDowngrade, "/a",
       "h:81", 81, std::nullopt},
      {"https relative", true, false, "/dir/old.zip", "new.zip", 1, "/dir/new.zip", "h:81", 81,
       "https://h:81"},
      {"https rooted through a proxy", true, true, "/dir/old.zip", "/x/y.zip", 1, "/x/y.zip",
       "h:81", 81, "https://h:81/x"},
      {"https without a host", false, false, "/a", "https:///f", 0, "/a", "h:81", 81, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpTaskInfo info;
    info.host = "h:81";
    info.secure = c.secure;
    info.requestTarget = c.target;
    HttpResponseInfo response;
    response.status = 301;
    response.location = c.location;
    uint16_t port = 81;
    EXPECT_EQ(dl::ApplyRedirect(info, response, c.proxy, port), c.result) << c.name;
    EXPECT_EQ(info.requestTarget, c.newTarget) << c.name;
    EXPECT_EQ(info.host, c.newHost) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(info.referer, c.referer) << c.name;
    EXPECT_EQ(info.secure, c.secure || c.result == 1) << c.name;
  }
}

TEST(ApplyRedirect, CookieLineKeepsTheValueBeforeItsAttributesAndItsHost) {
  HttpTaskInfo info;
  info.host = "a.test:8080";
  info.requestTarget = "/x";
  HttpResponseInfo response;
  response.location = "/y";
  response.setCookie = "sid=42; Path=/; HttpOnly";
  uint16_t port = 8080;
  ASSERT_EQ(dl::ApplyRedirect(info, response, false, port), 1);
  EXPECT_EQ(info.extraHeaderLine, "Cookie: sid=42\r\n");
  EXPECT_EQ(info.cookieHost, "a.test:8080");

  response.setCookie = "whole=value";
  ASSERT_EQ(dl::ApplyRedirect(info, response, false, port), 1);
  EXPECT_EQ(info.extraHeaderLine, "Cookie: whole=value\r\n");

  response.setCookie = std::string(4087, 'c');
  EXPECT_EQ(dl::ApplyRedirect(info, response, false, port), 0);
  response.setCookie.reset();
  response.location.reset();
  EXPECT_EQ(dl::ApplyRedirect(info, response, false, port), 0);
}

TEST(SameCookieHost, IgnoresPortAndCase) {
  EXPECT_TRUE(dl::SameCookieHost("A.test:80", "a.TEST"));
  EXPECT_TRUE(dl::SameCookieHost("u:p@a.test:1", "a.test:2"));
  EXPECT_FALSE(dl::SameCookieHost("a.test", "b.test"));
  EXPECT_FALSE(dl::SameCookieHost("a.test", "a.test.evil"));
}

}  // namespace
