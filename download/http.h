// HTTP transfer: the probe and segment requests, header parsing, redirects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/connection.h"
#include "download/engine.h"
#include "download/protocol.h"
#include "download/protocol_types.h"

namespace dl {

struct DownloadTask;

// Fills the task's HttpTaskInfo from the caller's parameters and the parsed address.
void HttpPrepareTask(DownloadTask* task, const TaskParam& param, const UrlParts& url);

// Open steps for the worker (the steps of kHttpSteps). When ready the carried body bytes are at the
// start of `buffer` and their count in answer.carried; HttpOpenFirst also gives the further
// connections to start, HttpOpenSegment whether the answer is the un-ranged file from offset 0,
// or else where the answer ends: a range request asks for kHttpPieceSize bytes at most.
OpenResult HttpOpenFirst(DownloadTask* task, Connection* connection, int32_t wanted, char* buffer,
                         OpenedAnswer& answer);
OpenResult HttpOpenSegment(DownloadTask* task, Connection* connection, char* buffer,
                           OpenedAnswer& answer, bool reuse = false);

// ---------------------------------------------------------------- pure steps

// The receive area for an answer's header; the header must end within it.
inline constexpr size_t kHttpHeaderArea = kAnswerArea;
// A request text longer than this is refused.
inline constexpr size_t kHttpMaxRequest = 1023;
// Content-Length of 2^31 or more: the engine's 32-bit sizes cannot hold it.
inline constexpr int32_t kHttpLengthTooLarge = -2;
// A range request asks for this many bytes at most. Some servers limit the
// rate of each request rather than of each connection and let the start of
// every answer through at full speed; requests of this size on a kept-alive
// connection cost one round trip each elsewhere.
inline constexpr int32_t kHttpPieceSize = 1 << 20;
// The last byte position of a range request from `offset` in a segment that
// ends (exclusive) at `segmentEnd`.
int32_t PieceLast(int32_t offset, int32_t segmentEnd);
// The longest Retry-After a connection waits for; a server that asks for
// more is tried again after this many seconds.
inline constexpr int32_t kMaxRetryAfterSeconds = 120;
inline constexpr const char* kHttpDefaultUserAgent =
    "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)";

// `rangeLines` (Range and If-Range, each with its CR LF) go into both forms;
// the extra header line (a Cookie) only into a direct request, which asks
// the server to keep the connection open with `keepAlive`, else to close it.
std::string BuildHttpRequest(const std::optional<std::string>& proxy, std::string_view target,
                             std::string_view host, const std::optional<std::string>& referer,
                             const std::optional<std::string>& userAgent,
                             const std::optional<std::string>& extraHeaderLine,
                             std::string_view rangeLines = {}, bool keepAlive = false);

struct HttpHeaderSpan {
  size_t start = 0;      // of the status line
  size_t length = 0;     // status line through the empty line
  size_t bodyStart = 0;  // first byte after the empty line
};
std::optional<HttpHeaderSpan> FindHttpHeader(std::string_view received);

// Header names match at the start of a line, in any case, with optional blanks
// after the colon.
HttpResponseInfo ParseHttpHeader(std::string_view header);

// The file name of a Content-Disposition value, or none.
std::optional<std::string> DispositionFileName(std::string_view value);

// Follows a 301/302 answer: 1 taken (host, target, referer, port, the scheme
// and maybe the Cookie line changed), 0 refused (cookie too long, no
// location, another scheme), kRedirectDowngrade for an http:// location of an
// https task, which is never followed.
inline constexpr int kRedirectDowngrade = 2;
int ApplyRedirect(HttpTaskInfo& info, const HttpResponseInfo& response, bool proxySet,
                  uint16_t& serverPort);

// Same host for a cookie: names compared without case and without port.
bool SameCookieHost(std::string_view a, std::string_view b);

}  // namespace dl
