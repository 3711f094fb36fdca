// Records of the protocol parts that the task and the connection hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dl {

// The HTTP request fields of a task.
struct HttpTaskInfo {
  std::optional<std::string> proxy;            // "host[:port]" or none
  std::string requestTarget;                   // path, or the whole address through a proxy
  std::string host;                            // authority as written (may carry ":port")
  std::optional<std::string> referer;          // none: no usable default
  std::optional<std::string> userAgent;        // none: the default text
  std::optional<std::string> extraHeaderLine;  // one whole header line with CR LF (a Cookie)
  std::string cookieHost;                      // host that set extraHeaderLine
  std::string validator;                       // ETag (else Last-Modified) of the probe answer
  bool secure = false;                         // https: every request over verified TLS
};

// The parsed header of one HTTP answer.
struct HttpResponseInfo {
  int32_t status = 0;
  int32_t contentLength = -1;
  int32_t rangeStart = -1;
  int32_t rangeEnd = -1;  // the last byte's position in a 206 answer's Content-Range
  // The complete length after the "/" of a 206 answer's Content-Range; -1
  // when unknown ("*") or absent.
  int32_t rangeTotal = -1;
  // Content-Length lines that disagree: the body's length is unknowable, so
  // nothing the answer carries can be trusted.
  bool lengthConflict = false;
  // The Transfer-Encoding line; anything but "identity" frames the body.
  std::optional<std::string> transferEncoding;
  // The server keeps the connection open after this answer: HTTP/1.1 without
  // "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
  bool keepsConnection = false;
  std::optional<std::string> setCookie;
  std::optional<std::string> contentType;
  std::optional<std::string> location;
  std::optional<std::string> server;
  std::optional<std::string> connection;
  std::optional<std::string> acceptRanges;
  std::optional<std::string> lastModified;
  std::optional<std::string> etag;
  std::optional<std::string> via;
  std::optional<std::string> contentDisposition;
  // A 408, 429 or 503 answer's Retry-After in seconds (a date is not read);
  // -1 when absent.
  int32_t retryAfter = -1;
};

// The FTP fields of a task.
struct FtpTaskInfo {
  std::string userName;  // at most 255 bytes
  std::string password;  // at most 255 bytes; never reported
  std::string host;      // without user, password and port
  std::string path;      // decoded, begins with "/", at most 1023 bytes
  uint16_t port = 21;
  std::string resolvedAddress;  // dotted IPv4, written by the first connection
  int32_t transferType = 2;     // 1 binary ("TYPE I"), else ASCII ("TYPE A")
  int32_t restartSupported = 0;
  int32_t remoteSize = -1;
  int32_t dataMode = 1;  // 1 passive, 2 active; only ever goes 1 -> 2
  std::string uploadName;
};

}  // namespace dl
