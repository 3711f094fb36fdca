// TLS on Windows belongs to the system's own TLS service, which this backend
// does not drive yet: until it does, every https:// task fails for good at
// its first step with this reason, and nothing is ever fetched unverified.
#include "platform/tls.h"

namespace platform {

class TlsTrust {};

namespace {

constexpr const char* kNotYet = "TLS is not available in this Windows build yet";

}  // namespace

std::shared_ptr<TlsTrust> CreateTlsTrust(const std::string&, TlsFailure* failure) {
  *failure = {TlsFailureKind::kProtocol, kNotYet};
  return nullptr;
}

std::unique_ptr<TlsSession> StartTlsSession(TlsTrust&, SocketHandle, const std::string&, uint16_t,
                                            int, TlsStopTest, const void*, TlsFailure* failure) {
  *failure = {TlsFailureKind::kProtocol, kNotYet};
  return nullptr;
}

}  // namespace platform
