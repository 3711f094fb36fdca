// HTTP transfer for the download engine: the first connection's probe with its
// redirects, the range requests of segment connections, and the header text
// operations they share.
#include "download/http.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "download/messages.h"
#include "download/mystrlib.h"
#include "download/task.h"
#include "download/tls_stream.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/tls.h"

namespace dl {

namespace {

constexpr int kMaxRedirects = 10;

constexpr const char* kFileChanged = "服务器上的文件已改变";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Decimal value at the start of `text` (after blanks), as the engine's 32-bit
// sizes hold it: -1 without digits or when negative, kHttpLengthTooLarge from
// 2^31 on.
int32_t DecimalValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && text[i] == '-') return -1;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) return kHttpLengthTooLarge;
  }
  return static_cast<int32_t>(value);
}

// Values of the header lines `name` (after the status line) whose name
// matches without case, each up to its CR LF, without blanks around it; with
// `firstOnly` the first one alone.
std::vector<std::string> HeaderValues(std::string_view header, std::string_view name,
                                      bool firstOnly = false) {
  std::vector<std::string> values;
  size_t lineStart = header.find('\n');
  while (lineStart != std::string_view::npos && lineStart + 1 < header.size()) {
    std::string_view line = header.substr(lineStart + 1);
    size_t end = line.find('\n');
    std::string_view current = end == std::string_view::npos ? line : line.substr(0, end);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    // A CR alone inside a line ends its value: carried on into a later
    // request (the path from Location, If-Range from the ETag) it would
    // break that request's lines.
    size_t stray = current.find('\r');
    if (stray != std::string_view::npos) current = current.substr(0, stray);
    if (current.size() > name.size() && StartsWithNoCase(current, name) &&
        current[name.size()] == ':') {
      std::string_view value = current.substr(name.size() + 1);
      while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
      while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
      values.emplace_back(value);
      if (firstOnly) break;
    }
    if (end == std::string_view::npos) break;
    lineStart += 1 + end;
  }
  return values;
}

// The first value of the header line `name`, or none.
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name) {
  std::vector<std::string> values = HeaderValues(header, name, true);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// Whether two or more Content-Length lines give different values; equal
// duplicates are harmless.
bool LengthsDisagree(std::string_view header) {
  std::vector<std::string> values = HeaderValues(header, "Content-Length");
  for (const std::string& value : values) {
    if (DecimalValue(value) != DecimalValue(values.front())) return true;
  }
  return false;
}

// A transfer coding other than identity: the body on the wire is framed and
// is not the file's bytes.
bool FramedBody(const HttpResponseInfo& info) {
  if (!info.transferEncoding) return false;
  std::string tokens;
  for (char ch : *info.transferEncoding) {
    if (!IsBlank(ch)) tokens += AsciiLower(ch);
  }
  return !tokens.empty() && tokens != "identity";
}

// An authority without its user information: what follows the last "@".
// HTTP user information is never sent, and the text before the "@" is never
// taken for the host.
std::string WithoutUserInfo(std::string_view authority) {
  size_t at = authority.rfind('@');
  return std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
}

// An absolute address without the user information of its authority.
std::string AddressWithoutUserInfo(std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  size_t start = scheme + 3;
  size_t end = std::min(address.find('/', start), address.size());
  return std::string(address.substr(0, start)) +
         WithoutUserInfo(address.substr(start, end - start)) + std::string(address.substr(end));
}

// A request target with every byte that cannot stand in a request line (the
// controls, space and DEL, as a Location may carry them) written as %XX.
std::string EscapeRequestTarget(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) {
      out += Format("%%%02X", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
  }
  return out;
}

// Host name of an authority: without user information and port.
std::string_view HostName(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t colon = authority.find(':');
  return authority.substr(0, colon);
}

// Whether the body of a 200 or 206 answer can be saved as it comes: never
// when it is framed by a transfer coding (the framing would end up in the
// file) or when its length is stated twice differently. Reports why not.
bool BodyIsSaveable(Connection* connection, const HttpResponseInfo& info) {
  if (FramedBody(info)) {
    ReportStatus(connection, Format("暂时不支持的传输编码 [%s]", info.transferEncoding->c_str()),
                 kStatusError);
    return false;
  }
  if (info.lengthConflict) {
    ReportStatus(connection, "返回的文件长度不一致", kStatusError);
    return false;
  }
  return true;
}

// Socket fields change under the connection's socket lock, so that a cut-off
// from the task thread never meets a freed socket.
bool OpenData(Connection* connection) {
  ReplaceConnectionSocket(connection, SocketSlot::kData, OpenSocket());
  return DataSocket(connection) != nullptr;
}

// A strong entity tag, else the Last-Modified date: what If-Range may carry.
std::string Validator(const HttpResponseInfo& info) {
  if (info.etag && !info.etag->empty() && !StartsWithNoCase(*info.etag, "W/")) return *info.etag;
  if (info.lastModified) return *info.lastModified;
  return {};
}

// Reports and sends a request: ready when sent, failed for good when the
// text is too long, retry when the send could not wait or the socket was not
// ready. Any other send error counts as sent, and the read of the answer
// that follows then fails.
OpenResult SendRequest(DownloadTask* task, Connection* connection, const std::string& request) {
  if (request.size() > kHttpMaxRequest) {
    ReportStatus(connection, "请求信息过长", kStatusError);
    return OpenResult::kFailed;
  }
  ReportStatus(connection, request, kStatusCommand);
  int rc = SendWithTimeout(DataSocket(connection), task->sendTimeout,
                           static_cast<int32_t>(request.size()), request.data());
  if (rc == kErrWaitFailed || rc == kErrNotReady) {
    ReportStatus(connection, "发送请求失败", kStatusError);
    return OpenResult::kRetry;
  }
  return OpenResult::kReady;
}

// An answer's header as received: the receive area, the bytes in it and
// where the header lies; whatever follows the header is body.
struct Answer {
  std::vector<char> area = std::vector<char>(kHttpHeaderArea);
  size_t filled = 0;
  HttpHeaderSpan span;
};

// Reads until a whole header is in the answer's area: ready with the span,
// failed for good when the header does not fit, retry when a receive fails.
// The whole header must come within one receive time-out: a server that
// sends it a byte at a time would otherwise hold the connection for as many
// time-outs as the area has bytes.
OpenResult ReadHeader(DownloadTask* task, Connection* connection, Answer& answer) {
  std::vector<char>& area = answer.area;
  answer.filled = 0;
  // A negative time-out waits for ever, for the header as for each receive.
  const int32_t bound = task->receiveTimeout;
  const uint64_t started = platform::TickMs();
  while (true) {
    if (answer.filled >= area.size()) {
      ReportStatus(connection, "HTTP返回头部信息过长", kStatusError);
      return OpenResult::kFailed;
    }
    int64_t left = int64_t{bound} - static_cast<int64_t>(platform::TickMs() - started);
    if (bound < 0) left = bound;
    if (bound >= 0 && left < 0) {
      ReportSocketError(connection, kErrReceiveTimeout);
      return OpenResult::kRetry;
    }
    int32_t budget = 1;
    int32_t got = 0;
    int rc = ReceiveWithTimeout(DataSocket(connection), connection,
                                static_cast<int32_t>(area.size() - answer.filled),
                                static_cast<int32_t>(kHttpHeaderArea), static_cast<int32_t>(left),
                                area.data() + answer.filled, &budget, false, &got);
    if (rc < 0 || StopRequested(connection)) {
      ReportSocketError(connection, rc);
      return OpenResult::kRetry;
    }
    answer.filled += static_cast<size_t>(rc);
    while (auto found = FindHttpHeader(std::string_view(area.data(), answer.filled))) {
      std::string_view header(area.data() + found->start, found->length);
      int32_t status = ParseHttpHeader(header).status;
      if (status < 100 || status > 199) {
        answer.span = *found;
        return OpenResult::kReady;
      }
      // An interim answer (100 Continue, 103 Early Hints): the final one
      // follows it on the same connection.
      ReportStatus(connection, std::string(header), kStatusReply);
      std::memmove(area.data(), area.data() + found->bodyStart, answer.filled - found->bodyStart);
      answer.filled -= found->bodyStart;
    }
  }
}

// An answer that ends the connection for good: 400, 403 and 404 are errors
// of the request, any other status is one this client does not handle.
OpenResult RefuseAnswer(Connection* connection, int32_t status) {
  if (status == 400 || status == 403 || status == 404) {
    ReportStatus(connection, kErrorOccurred, kStatusError);
  } else {
    ReportStatus(connection, Format("暂时不支持的返回, 返回号[%d]", status), kStatusError);
  }
  return OpenResult::kFailed;
}

// An answer that a later try may get past: 408 (the server gave up waiting
// for the request), 429 (too many requests) and a 503 that says when to come
// back. The connection retries after the retry wait, or after the server's
// Retry-After when that is longer (at most kMaxRetryAfterSeconds).
bool ServerBusy(const HttpResponseInfo& info) {
  return info.status == 408 || info.status == 429 || (info.status == 503 && info.retryAfter >= 0);
}

OpenResult WaitForServer(Connection* connection, const HttpResponseInfo& info) {
  ReportStatus(connection, Format("服务器暂时无法处理请求, 返回号[%d]", info.status), kStatusError);
  int32_t seconds = std::min(std::max(info.retryAfter, 0), kMaxRetryAfterSeconds);
  connection->retryAfterMs = seconds * 1000;
  return OpenResult::kRetry;
}

// One request and its answer's header: sends `request`, reads the header,
// reports it and parses it into `info`. Ready when a header came, else the
// result of the failed step.
OpenResult Exchange(DownloadTask* task, Connection* connection, const std::string& request,
                    Answer& answer, HttpResponseInfo& info) {
  OpenResult rc = SendRequest(task, connection, request);
  if (rc != OpenResult::kReady) return rc;
  rc = ReadHeader(task, connection, answer);
  if (rc != OpenResult::kReady) return rc;
  std::string_view header(answer.area.data() + answer.span.start, answer.span.length);
  ReportStatus(connection, std::string(header), kStatusReply);
  info = ParseHttpHeader(header);
  return OpenResult::kReady;
}

// Requests go in the proxy's form (the whole address as the target) only for
// plain http through a proxy; https goes through a tunnel to the server.
bool ProxyForm(const HttpTaskInfo& http) {
  return http.proxy.has_value() && !http.secure;
}

std::optional<std::string> RequestProxy(const HttpTaskInfo& http) {
  return ProxyForm(http) ? http.proxy : std::nullopt;
}

// The server's own port, from the host as written (the connection's port is
// the proxy's when one is set).
uint16_t OriginPort(const HttpTaskInfo& http) {
  std::string address = (http.secure ? "https://" : "http://") + http.host + "/";
  return ParseUrl(address.c_str()).port;
}

// Through the proxy, a tunnel to the server: CONNECT and a 2xx answer. Ready
// when the tunnel is open, failed for good when the proxy refuses it.
OpenResult OpenTunnel(DownloadTask* task, Connection* connection) {
  const HttpTaskInfo& http = task->http;
  std::string target = std::string(HostName(http.host)) + ":" + std::to_string(OriginPort(http));
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                        "\r\nUser-Agent: " + http.userAgent.value_or(kHttpDefaultUserAgent) +
                        "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  Answer answer;
  HttpResponseInfo info;
  OpenResult rc = Exchange(task, connection, request, answer, info);
  if (rc != OpenResult::kReady) return rc;
  if (info.status < 200 || info.status > 299) {
    ReportStatus(connection, Format("代理服务器拒绝建立隧道, 返回号[%d]", info.status),
                 kStatusError);
    return OpenResult::kFailed;
  }
  // The server speaks only after the handshake has begun: bytes after the
  // answer are not the server's.
  if (answer.filled != answer.span.bodyStart) {
    ReportStatus(connection, "代理服务器的隧道应答有多余数据", kStatusError);
    return OpenResult::kFailed;
  }
  return OpenResult::kReady;
}

// The TLS handshake on the connected data socket: failed for good when the
// certificate does not verify or no acceptable TLS is spoken, retry when the
// network failed.
OpenResult Secure(DownloadTask* task, Connection* connection) {
  const HttpTaskInfo& http = task->http;
  std::string name(HostName(http.host));
  ReportStatus(connection, Format("正在建立安全连接 [%s]", name.c_str()), kStatusProgress);
  TlsStartInfo info;
  int rc = StartTls(DataSocket(connection), *task->tls, name, OriginPort(http),
                    task->receiveTimeout, connection, &info);
  if (rc == kTlsReady) {
    ReportStatus(connection,
                 Format("安全连接已建立 [%s] %s%s", name.c_str(), info.description.c_str(),
                        info.resumed ? " (会话复用)" : ""),
                 kStatusProgress);
    return OpenResult::kReady;
  }
  if (info.stopped) return OpenResult::kRetry;
  if (rc == kTlsRefused) {
    ReportStatus(connection, Format("安全连接被拒绝 [%s]: %s", name.c_str(), info.reason.c_str()),
                 kStatusError);
    return OpenResult::kFailed;
  }
  ReportStatus(connection, Format("建立安全连接出错 [%s]: %s", name.c_str(), info.reason.c_str()),
               kStatusError);
  return OpenResult::kRetry;
}

// Connects the data socket, reporting as the probe and range requests do;
// for https also the tunnel through the proxy and the handshake.
OpenResult Connect(DownloadTask* task, Connection* connection, const char* connectingText,
                   const char* connectedText) {
  const std::string& address = task->serverAddress;
  int port = task->serverPort;
  ReportStatus(connection, Format(connectingText, address.c_str(), port), kStatusProgress);
  int rc = ConnectWithTimeout(DataSocket(connection), address, task->serverPort,
                              task->connectTimeout, &task->stopFlag, kStopFlagSet);
  if (rc == kErrStopped) return OpenResult::kRetry;
  if (rc == kErrConnectTimeout) {
    ReportStatus(connection, Format(kConnectTimedOut, address.c_str(), port), kStatusError);
    return OpenResult::kRetry;
  }
  if (rc < 0) {
    ReportStatus(connection, Format(kConnectFailed, address.c_str(), port), kStatusError);
    return OpenResult::kRetry;
  }
  ReportStatus(connection, Format(connectedText, address.c_str(), port), kStatusProgress);
  if (!task->http.secure) return OpenResult::kReady;
  if (task->http.proxy) {
    OpenResult tunnel = OpenTunnel(task, connection);
    if (tunnel != OpenResult::kReady) return tunnel;
  }
  return Secure(task, connection);
}

// Moves the body bytes that came after the header to the start of `buffer`
// and gives their count.
int32_t GiveBody(const Answer& answer, char* buffer) {
  size_t body = answer.filled - answer.span.bodyStart;
  if (body > 0) std::memmove(buffer, answer.area.data() + answer.span.bodyStart, body);
  return static_cast<int32_t>(body);
}

std::optional<std::string> TakeNameFromAnswer(DownloadTask* task, Connection* connection,
                                              const HttpResponseInfo& info, bool* tooLong) {
  *tooLong = false;
  if (!info.contentDisposition) return std::nullopt;
  std::optional<std::string> name = DispositionFileName(*info.contentDisposition);
  if (!name) return std::nullopt;
  std::string path = TaskLocalPath(task);
  if (path.empty() || !platform::IsPathSeparator(path.back())) {
    return std::nullopt;
  }
  // A server's name is cut at either separator on every platform, so that it
  // never names a folder.
  size_t cut = name->find_last_of("/\\");
  std::string last = ReplaceControlBytes(cut == std::string::npos ? *name : name->substr(cut + 1));
  if (last.find_first_not_of('.') == std::string::npos) return std::nullopt;
  if (path.size() + last.size() > static_cast<size_t>(platform::kMaxPath)) {
    ReportStatus(connection, kCreateFileError, kStatusError);
    *tooLong = true;
    return std::nullopt;
  }
  SetTaskLocalPath(task, path + last);
  return last;
}

// Where the probe connects: the server itself, or the proxy when one is set.
// Sets the task's server address and port.
OpenResult ResolveProbeTarget(DownloadTask* task, Connection* connection) {
  const HttpTaskInfo& http = task->http;
  std::optional<std::string> dotted;
  if (!http.proxy) {
    // A dotted address with a port is no dotted address: the part before
    // the colon is looked up like a name.
    // The port is the one the address (or the redirect) was parsed with.
    size_t colon = http.host.find(':');
    std::string name = http.host.substr(0, colon);
    dotted = ResolveServer(connection, http.host, name, Format(kResolvingName, name.c_str()),
                           Format(kResolveFailed, name.c_str()));
  } else {
    const std::string& proxy = *http.proxy;
    size_t colon = proxy.rfind(':');
    std::string proxyHost = proxy.substr(0, colon).substr(0, 255);
    // StartTask has refused a proxy whose port is no port.
    task->serverPort = ProxyPort(proxy).value_or(80);
    dotted = ResolveServer(connection, proxyHost, proxyHost,
                           Format("正在代理服务器解析域名 [%s]", proxyHost.c_str()),
                           Format("解析代理服务器域名 [%s]出错", proxy.c_str()));
  }
  if (!dotted) return OpenResult::kRetry;
  task->serverAddress = *dotted;
  return OpenResult::kReady;
}

// The trust anchors of an https task, loaded by the first connection when
// the first https address comes up (the task's own or a redirect's).
OpenResult LoadTrust(DownloadTask* task, Connection* connection) {
  if (!task->http.secure || task->tls) return OpenResult::kReady;
  platform::TlsFailure failure;
  task->tls = platform::CreateTlsTrust(ExtraTrustAnchorFile(), &failure);
  if (task->tls) return OpenResult::kReady;
  ReportStatus(connection, Format("加载受信任的证书出错: %s", failure.reason.c_str()),
               kStatusError);
  return OpenResult::kFailed;
}

// The probe's plain GET and its answer's header, into connection->response.
OpenResult ProbeExchange(DownloadTask* task, Connection* connection, Answer& answer) {
  const HttpTaskInfo& http = task->http;
  // A cookie goes back only to the host that set it.
  std::optional<std::string> cookie;
  if (http.extraHeaderLine && SameCookieHost(http.cookieHost, http.host)) {
    cookie = http.extraHeaderLine;
  }
  std::string request = BuildHttpRequest(RequestProxy(http), http.requestTarget, http.host,
                                         http.referer, http.userAgent, cookie);
  return Exchange(task, connection, request, answer, connection->response);
}

// A 301/302 answer on hop `hop`: ready when the task's address now names the
// new location and a new socket waits for the next hop, failed for good when
// the answer cannot be followed, retry when no socket could be made.
OpenResult FollowRedirect(DownloadTask* task, Connection* connection, int hop) {
  HttpTaskInfo& http = task->http;
  const HttpResponseInfo& info = connection->response;
  if (!info.location) {
    ReportStatus(connection, "获得重定向信息错误", kStatusError);
    return OpenResult::kFailed;
  }
  ReportStatus(connection, Format("重定向到 [%s]", info.location->c_str()), kStatusError);
  if (hop >= kMaxRedirects) {
    ReportStatus(connection, "重定向次数过多", kStatusError);
    return OpenResult::kFailed;
  }
  uint16_t port = task->serverPort;
  int applied = ApplyRedirect(http, info, http.proxy.has_value(), port);
  if (applied == kRedirectDowngrade) {
    ReportStatus(connection, "拒绝从HTTPS重定向到不加密的HTTP地址", kStatusError);
    return OpenResult::kFailed;
  }
  if (applied == 0) {
    ReportStatus(connection, "COOKIE过长或获得重定向信息错误或不支持的协议", kStatusError);
    return OpenResult::kFailed;
  }
  task->serverPort = port;
  connection->response = HttpResponseInfo{};
  return OpenData(connection) ? OpenResult::kReady : OpenResult::kRetry;
}

// A 200 or 206 answer to the probe: the file's size and validator, and the
// body bytes that came with it.
OpenResult TakeProbeAnswer(DownloadTask* task, Connection* connection, const Answer& answer,
                           char* buffer, int32_t* bodyCount) {
  const HttpResponseInfo& info = connection->response;
  if (!BodyIsSaveable(connection, info)) return OpenResult::kFailed;
  if (info.contentLength == kHttpLengthTooLarge) {
    ReportStatus(connection, kCreateFileError, kStatusError);
    return OpenResult::kFailed;
  }
  task->totalSize.store(info.contentLength);
  task->http.validator = Validator(info);
  task->rangesRefused.store(info.acceptRanges && EqualsNoCase(*info.acceptRanges, "none"));
  *bodyCount = GiveBody(answer, buffer);
  return OpenResult::kReady;
}

// The probe: a plain GET, following at most kMaxRedirects redirects on this
// connection with a new socket for each.
OpenResult HttpProbe(DownloadTask* task, Connection* connection, char* buffer, int32_t* bodyCount) {
  for (int hop = 0;; ++hop) {
    task->http.requestTarget = EscapeRequestTarget(EncodeSpaces(task->http.requestTarget));
    Answer answer;
    OpenResult rc = ResolveProbeTarget(task, connection);
    if (rc == OpenResult::kReady) rc = LoadTrust(task, connection);
    if (rc == OpenResult::kReady) {
      rc = Connect(task, connection, task->http.proxy ? "正在连接代理服务器 [%s:%d]" : kConnecting,
                   "连接 [%s:%d]成功");
    }
    if (rc == OpenResult::kReady) rc = ProbeExchange(task, connection, answer);
    if (rc != OpenResult::kReady) return rc;

    bool tooLong = false;
    TakeNameFromAnswer(task, connection, connection->response, &tooLong);
    if (tooLong) return OpenResult::kFailed;

    switch (connection->response.status) {
      case 200:
      case 206:
        return TakeProbeAnswer(task, connection, answer, buffer, bodyCount);
      case 301:
      case 302:
        rc = FollowRedirect(task, connection, hop);
        if (rc != OpenResult::kReady) return rc;
        continue;
      default:
        if (ServerBusy(connection->response))
          return WaitForServer(connection, connection->response);
        return RefuseAnswer(connection, connection->response.status);
    }
  }
}

// A segment connection's request: a range from start + done to the segment's
// end, bounded to kHttpPieceSize bytes, on a new connection or on the one the
// last answer left open.
OpenResult HttpRangeRequest(DownloadTask* task, Connection* connection, char* buffer,
                            OpenedAnswer& opened, bool reuse) {
  const HttpTaskInfo& http = task->http;
  OpenResult rc = OpenResult::kReady;
  if (!reuse) rc = Connect(task, connection, kConnecting, "连接[%s:%d]成功");
  if (rc != OpenResult::kReady) return rc;

  Segment segment = task->segments.At(connection->segmentIndex);
  int32_t offset = segment.start + segment.done;
  int32_t last = PieceLast(offset, segment.start + segment.length);
  std::string rangeLines = Format("Range: bytes=%d-%d\r\n", offset, last);
  // A file that changed on the server since the probe must not be stitched
  // together from two versions: the server then answers 200 with the new one.
  if (!http.validator.empty()) rangeLines += "If-Range: " + http.validator + "\r\n";
  std::string request =
      BuildHttpRequest(RequestProxy(http), http.requestTarget, http.host, http.referer,
                       http.userAgent, std::nullopt, rangeLines, true);
  Answer answer;
  HttpResponseInfo info;
  rc = Exchange(task, connection, request, answer, info);
  if (rc != OpenResult::kReady) return rc;

  std::string answerValidator = Validator(info);
  bool changed =
      !http.validator.empty() && !answerValidator.empty() && answerValidator != http.validator;
  int32_t total = task->totalSize.load();

  if ((info.status == 200 || info.status == 206) && !BodyIsSaveable(connection, info)) {
    return OpenResult::kFailed;
  }
  switch (info.status) {
    case 206:
      // Another validator, or another complete length than the probe's: the
      // range comes from another version of the file.
      if (changed || (info.rangeTotal >= 0 && info.rangeTotal != total)) {
        ReportStatus(connection, kFileChanged, kStatusError);
        return OpenResult::kFailed;
      }
      if (info.rangeStart != offset) {
        ReportStatus(connection, "返回的数据范围与请求不符", kStatusError);
        return OpenResult::kFailed;
      }
      // A server may send more than was asked (to the file's end) or less;
      // without a stated end the answer runs to the segment's end.
      opened.end = info.rangeEnd >= 0 ? info.rangeEnd + 1 : INT32_MAX;
      opened.reusable = info.keepsConnection && info.rangeEnd >= 0;
      opened.carried = GiveBody(answer, buffer);
      return OpenResult::kReady;
    case 200:
      if (changed) {
        ReportStatus(connection, kFileChanged, kStatusError);
        return OpenResult::kFailed;
      }
      // The server ignores Range: splitting the file further is of no use.
      task->noMoreSplits.store(1);
      if (task->continuing.load() && (info.contentLength == total || info.contentLength == -1)) {
        // A continued download cannot fetch what it lacks: it starts over
        // from this answer, the file from offset 0.
        opened.wholeFile = true;
        opened.fromStart = true;
        opened.carried = GiveBody(answer, buffer);
        return OpenResult::kReady;
      }
      if (info.contentLength == total || info.contentLength == -1) {
        // From offset 0 the answer is the file; a segment cut short after
        // some of its bytes came is read again from 0, the bytes before its
        // offset passed over, since no range will ever be served.
        if (offset == 0 || segment.done > 0) {
          opened.wholeFile = true;
          opened.skip = offset;
          opened.carried = GiveBody(answer, buffer);
          return OpenResult::kReady;
        }
      }
      ReportStatus(connection, kErrorOccurred, kStatusError);
      return OpenResult::kFailed;
    default:
      if (ServerBusy(info)) return WaitForServer(connection, info);
      return RefuseAnswer(connection, info.status);
  }
}

}  // namespace

// ---------------------------------------------------------------- pure steps

std::string BuildHttpRequest(const std::optional<std::string>& proxy, std::string_view target,
                             std::string_view host, const std::optional<std::string>& referer,
                             const std::optional<std::string>& userAgent,
                             const std::optional<std::string>& extraHeaderLine,
                             std::string_view rangeLines, bool keepAlive) {
  std::string text;
  text.reserve(256 + target.size() + host.size());
  text.append("GET ").append(target).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(host).append("\r\n");
  if (proxy) {
    text.append("User-Agent: ").append(kHttpDefaultUserAgent).append("\r\n");
    text.append("Proxy-Connection: Keep-Alive\r\n");
    text.append(rangeLines);
    text.append("\r\n");
    return text;
  }
  text.append("Accept: */*\r\n");
  if (referer) text.append("Referer: ").append(*referer).append("\r\n");
  text.append("User-Agent: ")
      .append(userAgent ? std::string_view(*userAgent) : std::string_view(kHttpDefaultUserAgent))
      .append("\r\n");
  if (extraHeaderLine) text.append(*extraHeaderLine);
  text.append(rangeLines);
  text.append("Pragma: no-cache\r\n");
  text.append("Cache-Control: no-cache\r\n");
  text.append(keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  return text;
}

std::optional<HttpHeaderSpan> FindHttpHeader(std::string_view received) {
  size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view before = received.substr(0, end);
  size_t a = before.find("HTTP/1.1");
  size_t b = before.find("HTTP/1.0");
  size_t start = std::min(a, b);
  if (start == std::string_view::npos) return std::nullopt;
  HttpHeaderSpan span;
  span.start = start;
  span.bodyStart = end + 4;
  span.length = span.bodyStart - start;
  return span;
}

HttpResponseInfo ParseHttpHeader(std::string_view header) {
  HttpResponseInfo info;
  if (header.size() >= 12) {
    int status = 0;
    bool digits = true;
    for (size_t i = 9; i < 12; ++i) {
      if (header[i] < '0' || header[i] > '9') digits = false;
      status = status * 10 + (header[i] - '0');
    }
    info.status = digits ? status : 0;
  }
  int s = info.status;
  if (s == 200 || s == 301 || s == 302) {
    if (auto v = HeaderValue(header, "Content-Length")) info.contentLength = DecimalValue(*v);
  }
  if (s == 206) {
    if (auto v = HeaderValue(header, "Content-Range")) {
      // "bytes 100-199/1000": the unit comes before the first position.
      std::string_view rest = *v;
      if (StartsWithNoCase(rest, "bytes")) rest.remove_prefix(5);
      while (!rest.empty() && (IsBlank(rest.front()) || rest.front() == '=')) rest.remove_prefix(1);
      info.rangeStart = DecimalValue(rest);
      if (info.rangeStart == kHttpLengthTooLarge) info.rangeStart = -1;
      size_t dash = rest.find('-');
      if (info.rangeStart >= 0 && dash != std::string_view::npos) {
        info.rangeEnd = DecimalValue(rest.substr(dash + 1));
        if (info.rangeEnd < info.rangeStart) info.rangeEnd = -1;
      }
      size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        int32_t whole = DecimalValue(rest.substr(slash + 1));
        // Too large for the engine's sizes is never the probed size either.
        info.rangeTotal = whole == kHttpLengthTooLarge ? INT32_MAX : whole;
      }
      info.via = HeaderValue(header, "Via");
    }
  }
  if (s == 301 || s == 302) info.location = HeaderValue(header, "Location");
  if (s == 408 || s == 429 || s == 503) {
    if (auto v = HeaderValue(header, "Retry-After")) {
      int32_t seconds = DecimalValue(*v);
      // Only a plain number of seconds; a date's digits are its day.
      if (seconds >= 0 && v->find_first_not_of("0123456789") == std::string::npos) {
        info.retryAfter = seconds;
      } else if (seconds == kHttpLengthTooLarge) {
        info.retryAfter = INT32_MAX;
      }
    }
  }
  info.lengthConflict = LengthsDisagree(header);
  info.transferEncoding = HeaderValue(header, "Transfer-Encoding");
  if (s == 200 || s == 206 || s == 301 || s == 302) {
    info.acceptRanges = HeaderValue(header, "Accept-Ranges");
    info.connection = HeaderValue(header, "Connection");
    info.contentType = HeaderValue(header, "Content-Type");
    info.setCookie = HeaderValue(header, "Set-Cookie");
    info.lastModified = HeaderValue(header, "Last-Modified");
    info.etag = HeaderValue(header, "ETag");
    info.server = HeaderValue(header, "Server");
    info.contentDisposition = HeaderValue(header, "Content-Disposition");
  }
  bool http11 = header.substr(0, 8) == "HTTP/1.1";
  if (http11 || header.substr(0, 8) == "HTTP/1.0") {
    std::string tokens;
    for (char ch : HeaderValue(header, "Connection").value_or("")) tokens += AsciiLower(ch);
    info.keepsConnection = http11 ? tokens.find("close") == std::string::npos
                                  : tokens.find("keep-alive") != std::string::npos;
  }
  return info;
}

std::optional<std::string> DispositionFileName(std::string_view value) {
  size_t at = value.find("filename=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at);
  size_t first = rest.find('"');
  if (first != std::string_view::npos && rest.find('"', first + 1) != std::string_view::npos) {
    return TextBetween(rest, "\"", "\"");
  }
  rest.remove_prefix(9);
  // An unquoted name is a token: it ends before the next parameter.
  size_t semicolon = rest.find(';');
  if (semicolon != std::string_view::npos) rest = rest.substr(0, semicolon);
  if (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

bool SameCookieHost(std::string_view a, std::string_view b) {
  std::string_view x = HostName(a);
  std::string_view y = HostName(b);
  return EqualsNoCase(x, y);
}

int ApplyRedirect(HttpTaskInfo& info, const HttpResponseInfo& response, bool proxySet,
                  uint16_t& serverPort) {
  if (response.setCookie) {
    if (response.setCookie->size() > 4086) return 0;
    std::string value = response.setCookie->substr(0, response.setCookie->find(';'));
    info.extraHeaderLine = "Cookie: " + value + "\r\n";
    info.cookieHost = info.host;
  }
  if (!response.location) return 0;
  const std::string& location = *response.location;

  if (StartsWithNoCase(location, "https://")) {
    UrlParts url = ParseUrl(location.c_str());
    if (url.type != kUrlHttps || !url.authority) return 0;
    info.secure = true;
    info.host = WithoutUserInfo(*url.authority);
    serverPort = url.port;
    // Through a proxy too: the request goes inside the tunnel.
    info.requestTarget = url.path.value_or("/");
    info.referer = DirectoryPart(AddressWithoutUserInfo(location), 1024);
    return 1;
  }
  if (StartsWithNoCase(location, "http://")) {
    // Leaving TLS would hand the rest of the download to anyone on the path.
    if (info.secure) return kRedirectDowngrade;
    UrlParts url = ParseUrl(location.c_str());
    if (url.type != kUrlHttp || !url.authority) return 0;
    info.host = WithoutUserInfo(*url.authority);
    serverPort = url.port;
    info.requestTarget = proxySet ? AddressWithoutUserInfo(location) : url.path.value_or("/");
    info.referer = DirectoryPart(AddressWithoutUserInfo(location), 1024);
    return 1;
  }
  // Any other scheme (ftp, ...) is not followed: taken as a relative
  // location it would name a nonsense path on this server.
  size_t scheme = location.find("://");
  if (scheme != std::string::npos && location.find('/') > scheme) return 0;

  // A relative location keeps the scheme; over https the target is a path
  // also through a proxy.
  bool proxyForm = proxySet && !info.secure;
  const char* prefix = info.secure ? "https://" : "http://";
  std::string path;  // the new path on this host
  if (!location.empty() && location[0] == '/') {
    path = location;
  } else {
    std::string_view current = info.requestTarget;
    if (proxyForm) {
      // The target is the whole address; its path starts after the authority.
      size_t hostEnd = current.find(
          '/', current.find("://") == std::string_view::npos ? 0 : current.find("://") + 3);
      current = hostEnd == std::string_view::npos ? std::string_view("/") : current.substr(hostEnd);
    }
    size_t slash = current.rfind('/');
    path = slash == std::string_view::npos ? location
                                           : std::string(current.substr(0, slash + 1)) + location;
  }
  info.requestTarget = proxyForm ? prefix + info.host + path : path;
  if (!location.empty() && location[0] == '/') {
    info.referer = DirectoryPart(prefix + info.host + location, 1024);
  } else {
    info.referer = DirectoryPart(prefix + info.host + "/" + location, 1024);
  }
  return 1;
}

// ---------------------------------------------------------------- task and open steps

void HttpPrepareTask(DownloadTask* task, const TaskParam& param, const UrlParts& url) {
  HttpTaskInfo& http = task->http;
  http = HttpTaskInfo{};
  if (param.ProxyServer != nullptr && param.ProxyServer[0] != '\0') http.proxy = param.ProxyServer;
  std::string address = param.Address != nullptr ? param.Address : "";
  http.secure = url.type == kUrlHttps;
  http.requestTarget = ProxyForm(http) ? AddressWithoutUserInfo(address) : url.path.value_or("");
  http.host = WithoutUserInfo(url.authority.value_or(""));
  if (param.Referer != nullptr) {
    http.referer = std::string(param.Referer);
  } else {
    http.referer = DirectoryPart(AddressWithoutUserInfo(address), 1023);
  }
  task->serverPort = url.port;
}

OpenResult HttpOpenFirst(DownloadTask* task, Connection* connection, int32_t wanted, char* buffer,
                         OpenedAnswer& answer) {
  answer = OpenedAnswer{};
  if (!OpenData(connection)) return OpenResult::kFailed;
  OpenResult rc = HttpProbe(task, connection, buffer, &answer.carried);
  if (rc != OpenResult::kReady) return rc;

  int32_t total = task->totalSize.load();
  if (total == -1) {
    ReportStatus(connection, "无法获得文件大小", kStatusError);
    return OpenResult::kFailed;
  }
  int32_t bufferSize = connection->bufferSize > 0 ? connection->bufferSize : CurrentBufferSize();
  int32_t segments = 1;
  if (total >= bufferSize && wanted >= 0) {
    // Never more segments than bytes, nor an absurd number of threads.
    segments = std::min<int64_t>({int64_t{wanted} + 1, 1024, std::max<int32_t>(total, 1)});
  }
  // The table may hold fewer segments than asked (tiny files).
  answer.further = AdoptFirstSegment(task, connection, total, segments);
  return OpenResult::kReady;
}

OpenResult HttpOpenSegment(DownloadTask* task, Connection* connection, char* buffer,
                           OpenedAnswer& answer, bool reuse) {
  answer = OpenedAnswer{};
  reuse = reuse && DataSocket(connection) != nullptr;
  if (!reuse && !OpenData(connection)) return OpenResult::kFailed;
  return HttpRangeRequest(task, connection, buffer, answer, reuse);
}

int32_t PieceLast(int32_t offset, int32_t segmentEnd) {
  int64_t end = std::min<int64_t>(segmentEnd, int64_t{offset} + kHttpPieceSize);
  return static_cast<int32_t>(std::max<int64_t>(end, int64_t{offset} + 1) - 1);
}

namespace {

std::optional<std::string_view> RequestTarget(const DownloadTask* task) {
  return task->http.requestTarget;
}

std::optional<std::string> HttpValidator(const DownloadTask* task) {
  return task->http.validator;
}

bool AlwaysSplits(const DownloadTask*) {
  return true;
}

}  // namespace

const ProtocolSteps kHttpSteps = {
    .prepare = HttpPrepareTask,
    .openFirst = HttpOpenFirst,
    .openSegment = HttpOpenSegment,
    .endConnection = nullptr,
    .remotePath = RequestTarget,
    .canSplit = AlwaysSplits,
    .segmentForNewConnection = SplitBySize,
    .validator = HttpValidator,
    .firstAnswerIsWholeFile = true,
};

}  // namespace dl
