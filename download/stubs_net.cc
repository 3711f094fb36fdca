// Placeholder definitions until the connection layer lands; it replaces this file.
#include "download/connection.h"
#include "download/mystrlib.h"

namespace dl {

UrlParts ParseUrl(const char*) {
  return {};
}
Socket* OpenSocket() {
  return nullptr;
}
void CloseSocket(Socket*) {}
void ShutdownSocket(Socket*) {}
int SetSocketBlocking(Socket*, bool) {
  return 0;
}
int ConnectWithTimeout(Socket*, const std::string&, uint16_t, int32_t, const std::atomic<int32_t>*,
                       int32_t) {
  return kErrWaitFailed;
}
int SendWithTimeout(Socket*, int32_t, int32_t, const char*) {
  return kErrWaitFailed;
}
int ReceiveWithTimeout(Socket*, Connection*, int32_t, int32_t, int32_t, char*, int32_t*, bool,
                       int32_t*) {
  return kErrWaitFailed;
}
bool ResolveHostName(const std::string&, std::string&) {
  return false;
}
int IsDottedQuad(const std::string&) {
  return 0;
}
std::optional<std::string> LocalHostAddress() {
  return std::nullopt;
}
int SocketLocalPort(Socket*) {
  return -1;
}
std::optional<std::string> SocketPeerAddress(Socket*) {
  return std::nullopt;
}
int BindAndListen(Socket*, int) {
  return kErrUnknownSocket;
}
Socket* AcceptFrom(Socket*, const std::string&, int32_t, const std::atomic<int32_t>*, int32_t) {
  return nullptr;
}
int MapSocketError(int) {
  return kErrUnknownSocket;
}
const char* SocketErrorText(int) {
  return nullptr;
}
void ReportSocketError(Connection*, int) {}

std::string EncodeSpaces(std::string_view text) {
  return std::string(text);
}
std::optional<std::string> DirectoryPart(std::string_view, size_t) {
  return std::nullopt;
}
std::optional<std::string> PercentDecode(std::optional<std::string_view>) {
  return std::nullopt;
}
std::optional<std::string> TextBetween(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}
int PositionAfterLast(std::string_view, char) {
  return -1;
}
void SplitText(std::string_view, std::string_view, int, std::vector<std::string>&) {}

}  // namespace dl
