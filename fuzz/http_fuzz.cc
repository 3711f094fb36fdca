// An HTTP answer as a server might send it: finding the header in the bytes
// received, parsing it, the file name of Content-Disposition, and following a
// redirect into the next request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/http.h"
#include "download/protocol_types.h"
#include "fuzz/fuzz_check.h"

namespace {

// Every CR starts a CR LF and every LF ends one: a server's text taken into
// the next request cannot start a header line of its own.
bool LineEndsIntact(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view received(reinterpret_cast<const char*>(data), size);
  auto span = dl::FindHttpHeader(received);
  if (!span) return 0;
  FUZZ_CHECK(span->start <= received.size());
  FUZZ_CHECK(span->length <= received.size() - span->start);
  FUZZ_CHECK(span->bodyStart == span->start + span->length);
  FUZZ_CHECK(span->bodyStart <= received.size());
  std::string_view header = received.substr(span->start, span->length);
  FUZZ_CHECK(header.substr(0, 5) == "HTTP/");

  dl::HttpResponseInfo info = dl::ParseHttpHeader(header);
  FUZZ_CHECK(info.status >= 0 && info.status <= 999);
  FUZZ_CHECK(info.contentLength >= dl::kHttpLengthTooLarge);
  FUZZ_CHECK(info.rangeStart >= -1);
  for (const auto* value : {&info.location, &info.setCookie, &info.contentDisposition, &info.etag,
                            &info.lastModified, &info.contentType}) {
    if (*value) FUZZ_CHECK_NAMED("http-header-line-break", !HasLineBreak(**value));
  }

  if (info.contentDisposition) {
    auto name = dl::DispositionFileName(*info.contentDisposition);
    if (name) FUZZ_CHECK_NAMED("http-header-line-break", !HasLineBreak(*name));
  }

  // Follow the answer as a redirect, direct and through a proxy, and build
  // the request that would go out next.
  for (bool proxy : {false, true}) {
    dl::HttpTaskInfo task;
    task.host = "origin.test:8080";
    task.requestTarget = proxy ? "http://origin.test:8080/dir/file.zip" : "/dir/file.zip";
    if (proxy) task.proxy = "127.0.0.1:3128";
    uint16_t port = 8080;
    if (dl::ApplyRedirect(task, info, proxy, port) != 1) continue;
    FUZZ_CHECK_NAMED("http-header-line-break", !HasLineBreak(task.host));
    FUZZ_CHECK_NAMED("http-header-line-break", !HasLineBreak(task.requestTarget));
    if (task.referer) FUZZ_CHECK_NAMED("http-header-line-break", !HasLineBreak(*task.referer));
    std::string request =
        dl::BuildHttpRequest(task.proxy, task.requestTarget, task.host, task.referer,
                             task.userAgent, task.extraHeaderLine, "Range: bytes=100-\r\n");
    FUZZ_CHECK_NAMED("http-header-line-break", LineEndsIntact(request));
    FUZZ_CHECK(request.find("\r\n\r\n") == request.size() - 4);
  }
  return 0;
}
