#include "download/tls_stream.h"

#include <memory>

#include "download/socket_layer.h"
#include "download/task.h"
#include "platform/tls.h"

namespace dl {

namespace {

class TlsLayer final : public SocketLayer {
 public:
  explicit TlsLayer(std::unique_ptr<platform::TlsSession> session) : session_(std::move(session)) {}
  // The closing alert tells the server the stream ended on purpose.
  ~TlsLayer() override { session_->Shutdown(); }

  bool HasBufferedInput() const override { return session_->HasPendingInput(); }
  int64_t Read(char* buffer, size_t length) override { return session_->Read(buffer, length); }
  int64_t Write(const char* data, size_t length) override { return session_->Write(data, length); }

 private:
  std::unique_ptr<platform::TlsSession> session_;
};

bool ConnectionStopping(const void* context) {
  auto* connection = static_cast<const Connection*>(context);
  if (connection->runState.load() == kRunAskedToStop) return true;
  return connection->task != nullptr && connection->task->stopFlag.load() == kStopFlagSet;
}

}  // namespace

int StartTls(Socket* socket, platform::TlsTrust& trust, const std::string& host, uint16_t port,
             int32_t timeoutMs, Connection* connection, TlsStartInfo* info) {
  *info = TlsStartInfo{};
  if (socket == nullptr) {
    info->reason = "no socket";
    return kTlsRetry;
  }
  platform::TlsFailure failure;
  std::unique_ptr<platform::TlsSession> session = platform::StartTlsSession(
      trust, socket->handle.load(), host, port, timeoutMs > 0 ? timeoutMs : -1,
      connection != nullptr ? ConnectionStopping : nullptr, connection, &failure);
  if (!session) {
    info->reason = failure.reason;
    switch (failure.kind) {
      case platform::TlsFailureKind::kCertificate:
      case platform::TlsFailureKind::kProtocol:
        return kTlsRefused;
      case platform::TlsFailureKind::kStopped:
        info->stopped = true;
        return kTlsRetry;
      default:
        return kTlsRetry;
    }
  }
  info->resumed = session->Resumed();
  info->description = session->Description();
  socket->layer = std::make_unique<TlsLayer>(std::move(session));
  return kTlsReady;
}

}  // namespace dl
