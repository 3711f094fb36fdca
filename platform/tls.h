// TLS client sessions over connected TCP sockets.
//
// A TlsTrust holds what the sessions of one download task share: the trust
// anchors (the system's store, plus an optional file of extra ones) and the
// cache of sessions that later connections to the same server resume, so
// that a task's many connections cost one full handshake. Verification is
// always on: the server's chain must lead to a trust anchor and its
// certificate must name the host (or IP address) that was asked for; nothing
// here turns that off.
//
// A TlsSession runs over a socket the caller has connected and still owns.
// The session switches the socket to non-blocking mode for good: its reads
// and writes never block, and the caller waits for readiness (WaitSocket)
// between them, unless HasPendingInput says that decrypted bytes are already
// held inside the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net.h"

namespace platform {

enum class TlsFailureKind {
  kNone,
  // The server's certificate did not verify: unknown issuer, expired, wrong
  // name, self-signed... Trying again cannot help.
  kCertificate,
  // The connection broke, timed out or was closed during the handshake; a
  // new connection may succeed.
  kNetwork,
  // The peer does not speak an acceptable TLS (no common version or cipher,
  // a plain-text server, an alert), or the trust anchors could not be loaded.
  kProtocol,
  // The caller's stop test asked to give up.
  kStopped,
};

struct TlsFailure {
  TlsFailureKind kind = TlsFailureKind::kNone;
  std::string reason;  // the TLS library's own words, for status texts
};

class TlsTrust;

// Trust anchors from the system's default places (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and, when `extraCaFile` is not empty, the PEM
// certificates of that file too. Null with `failure` filled when the extra
// file cannot be loaded or the library cannot be set up.
std::shared_ptr<TlsTrust> CreateTlsTrust(const std::string& extraCaFile, TlsFailure* failure);

class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // Bytes decrypted and held, so that a reader must not wait for the socket.
  virtual bool HasPendingInput() const = 0;
  // As ReceiveSome / SendSome, never blocking: the bytes moved, 0 at the end
  // of the stream (read only), or -1 with LastSocketError() set, which is
  // kSockWouldBlock when the socket must become ready first. A write moves
  // its whole text or nothing.
  virtual int64_t Read(char* buffer, size_t length) = 0;
  virtual int64_t Write(const char* data, size_t length) = 0;
  // Whether the handshake resumed an earlier session of the same trust.
  virtual bool Resumed() const = 0;
  // "TLSv1.3 TLS_AES_256_GCM_SHA384", for status texts.
  virtual std::string Description() const = 0;
  // Sends the closing alert when the socket takes it at once; never waits.
  virtual void Shutdown() = 0;
};

// Stop test for a handshake, asked every 10 ms.
using TlsStopTest = bool (*)(const void* context);

// Runs the client handshake on the connected `socket` for `host` (a name or a
// dotted IPv4 address): TLS 1.2 or newer, the name sent as SNI unless it is
// an address, the certificate verified against `trust` and the host, a
// cached session of `host:port` offered for resumption. Waits in 10 ms steps,
// at most `timeoutMs` in all. Null with `failure` filled on failure.
std::unique_ptr<TlsSession> StartTlsSession(TlsTrust& trust, SocketHandle socket,
                                            const std::string& host, uint16_t port, int timeoutMs,
                                            TlsStopTest stop, const void* stopContext,
                                            TlsFailure* failure);

}  // namespace platform
