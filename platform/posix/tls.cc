// TLS client sessions with OpenSSL 3.
#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace platform {

namespace {

constexpr int kWaitStepMs = 10;
// The number of an aborted connection (ECONNABORTED), for a stream whose
// records do not decrypt: the connection is of no further use.
constexpr int kSockConnectionAborted = 10053;

// The newest error of the library's queue as text, or `fallback`.
std::string LibraryReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

// ---------------------------------------------------------------- socket BIO

// The session's reads and writes go through the platform's own socket calls,
// so that a write to a closed peer never raises SIGPIPE and a read never
// blocks.
struct BioState {
  SocketHandle socket = kNoSocket;
  bool atEnd = false;  // the peer closed the connection
};

int BioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int64_t sent = SendSome(state->socket, data, static_cast<size_t>(length));
  if (sent < 0 && LastSocketError() == kSockWouldBlock) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* buffer, int length) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int64_t got = ReceiveIfAvailable(state->socket, buffer, static_cast<size_t>(length));
  if (got < 0 && LastSocketError() == kSockWouldBlock) BIO_set_retry_read(bio);
  if (got == 0) state->atEnd = true;
  return static_cast<int>(got);
}

long BioControl(BIO* bio, int command, long, void*) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state != nullptr && state->atEnd ? 1 : 0;
    default:
      return 0;
  }
}

int BioDestroy(BIO* bio) {
  delete static_cast<BioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "platform socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

BIO* NewSocketBio(SocketHandle socket) {
  BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  auto* state = new BioState;
  state->socket = socket;
  BIO_set_data(bio, state);
  BIO_set_init(bio, 1);
  return bio;
}

bool IsAddress(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

// ---------------------------------------------------------------- trust

class TlsTrust {
 public:
  explicit TlsTrust(SSL_CTX* context) : context_(context) {}
  ~TlsTrust() {
    MutexLock guard(lock_);
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
    SSL_CTX_free(context_);
  }
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  SSL_CTX* context() const { return context_; }

  // A copy of the newest session for `key`, owned by the caller, or null.
  SSL_SESSION* Cached(const std::string& key) EXCLUDES(lock_) {
    MutexLock guard(lock_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    // A copy of its own for each connection: the handshake writes into the
    // session it resumes, and connections resume at the same time.
    return SSL_SESSION_dup(it->second);
  }

  // Takes over the caller's reference.
  void Keep(const std::string& key, SSL_SESSION* session) EXCLUDES(lock_) {
    MutexLock guard(lock_);
    SSL_SESSION*& slot = sessions_[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
  }

 private:
  SSL_CTX* context_;
  Mutex lock_;
  // Connections of several threads look up and store sessions at once.
  std::map<std::string, SSL_SESSION*> sessions_ GUARDED_BY(lock_);
};

namespace {

// A new session (after a full handshake, or a TLS 1.3 ticket that arrives
// later) replaces the cached one of its server.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* trust = static_cast<TlsTrust*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
  if (trust == nullptr || key == nullptr) return 0;
  trust->Keep(*key, session);
  return 1;  // the reference is ours now
}

}  // namespace

std::shared_ptr<TlsTrust> CreateTlsTrust(const std::string& extraCaFile, TlsFailure* failure) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *failure = {TlsFailureKind::kProtocol, LibraryReason("cannot set up TLS")};
    return nullptr;
  }
  auto trust = std::make_shared<TlsTrust>(context);
  SSL_CTX_set_app_data(context, trust.get());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Sessions are kept by this object, one per server, not in the library's
  // internal client cache.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, OnNewSession);
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    *failure = {TlsFailureKind::kProtocol, LibraryReason("cannot load the system trust store")};
    return nullptr;
  }
  if (!extraCaFile.empty() &&
      SSL_CTX_load_verify_locations(context, extraCaFile.c_str(), nullptr) != 1) {
    *failure = {TlsFailureKind::kProtocol,
                "cannot load CA file " + extraCaFile + ": " + LibraryReason("unreadable")};
    return nullptr;
  }
  ERR_clear_error();
  return trust;
}

// ---------------------------------------------------------------- sessions

namespace {

class OpenSslSession final : public TlsSession {
 public:
  OpenSslSession(SSL* ssl, std::string key) : ssl_(ssl), key_(std::move(key)) {}
  ~OpenSslSession() override { SSL_free(ssl_); }

  SSL* ssl() const { return ssl_; }
  const std::string* key() const { return &key_; }

  bool HasPendingInput() const override { return SSL_pending(ssl_) > 0; }

  int64_t Read(char* buffer, size_t length) override {
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return Fail(kSockWouldBlock);
      case SSL_ERROR_ZERO_RETURN:
        return 0;  // the peer's closing alert
      case SSL_ERROR_SYSCALL:
        // The socket's own error is LastSocketError() already; a close
        // without the alert ends the stream like a plain socket's close.
        return LastSocketError() != 0 ? -1 : 0;
      default:
        if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
        return Fail(kSockConnectionAborted);
    }
  }

  int64_t Write(const char* data, size_t length) override {
    if (length == 0) return 0;
    ERR_clear_error();
    int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return Fail(kSockWouldBlock);
      case SSL_ERROR_SYSCALL:
        if (LastSocketError() != 0) return -1;
        return Fail(kSockConnectionAborted);
      default:
        return Fail(kSockConnectionAborted);
    }
  }

  bool Resumed() const override { return SSL_session_reused(ssl_) == 1; }

  std::string Description() const override {
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
  }

  void Shutdown() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  static int64_t Fail(int socketError) {
    SetLastSocketError(socketError);
    return -1;
  }

  SSL* ssl_;
  std::string key_;  // "host:port", the session cache's key
};

TlsFailure HandshakeFailure(SSL* ssl, int result) {
  int error = SSL_get_error(ssl, result);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return {TlsFailureKind::kCertificate,
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)};
  }
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
    int socketError = LastSocketError();
    return {TlsFailureKind::kNetwork,
            socketError != 0 ? "connection failed during the handshake (socket error " +
                                   std::to_string(socketError) + ")"
                             : "connection closed during the handshake"};
  }
  if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return {TlsFailureKind::kNetwork, "connection closed during the handshake"};
  }
  return {TlsFailureKind::kProtocol, LibraryReason("handshake failed")};
}

}  // namespace

std::unique_ptr<TlsSession> StartTlsSession(TlsTrust& trust, SocketHandle socket,
                                            const std::string& host, uint16_t port, int timeoutMs,
                                            TlsStopTest stop, const void* stopContext,
                                            TlsFailure* failure) {
  ERR_clear_error();
  if (!SetNonBlocking(socket, true)) {
    *failure = {TlsFailureKind::kNetwork, "cannot switch the socket to non-blocking mode"};
    return nullptr;
  }
  SSL* ssl = SSL_new(trust.context());
  BIO* bio = ssl != nullptr ? NewSocketBio(socket) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    *failure = {TlsFailureKind::kProtocol, LibraryReason("cannot set up TLS")};
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);
  auto session = std::make_unique<OpenSslSession>(ssl, host + ":" + std::to_string(port));
  SSL_set_app_data(ssl, const_cast<std::string*>(session->key()));
  SSL_set_connect_state(ssl);

  bool named;
  if (IsAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str());
  }
  if (!named) {
    *failure = {TlsFailureKind::kProtocol, "cannot check the certificate against " + host};
    return nullptr;
  }
  if (SSL_SESSION* cached = trust.Cached(*session->key())) {
    SSL_set_session(ssl, cached);
    SSL_SESSION_free(cached);
  }

  uint64_t started = TickMs();
  while (true) {
    ERR_clear_error();
    int result = SSL_connect(ssl);
    if (result == 1) return session;
    int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      *failure = HandshakeFailure(ssl, result);
      return nullptr;
    }
    // Wait for what the library needs, 10 ms at a time.
    while (true) {
      if (stop != nullptr && stop(stopContext)) {
        *failure = {TlsFailureKind::kStopped, "stopped"};
        return nullptr;
      }
      if (timeoutMs >= 0 && TickMs() - started > static_cast<uint64_t>(timeoutMs)) {
        *failure = {TlsFailureKind::kNetwork, "the handshake timed out"};
        return nullptr;
      }
      int ready = WaitSocket(socket, error == SSL_ERROR_WANT_READ, error == SSL_ERROR_WANT_WRITE,
                             kWaitStepMs);
      if (ready < 0) {
        *failure = {TlsFailureKind::kNetwork, "waiting for the socket failed"};
        return nullptr;
      }
      if (ready != 0) break;
    }
  }
}

}  // namespace platform
