// TLS over a connection-layer socket: once started, every read, write and
// readiness test of the socket (connection.h) goes through the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/connection.h"

namespace platform {
class TlsTrust;
}

namespace dl {

// The outcome of StartTls, in the open steps' terms.
enum TlsStartResult : int {
  kTlsRefused = 0,  // certificate or TLS refused: trying again cannot help
  kTlsReady = 1,
  kTlsRetry = -1,  // the network failed, or the connection was stopped
};

struct TlsStartInfo {
  std::string reason;       // on failure: why, in the TLS library's words
  std::string description;  // when ready: protocol version and cipher
  bool resumed = false;     // when ready: an earlier session was resumed
  bool stopped = false;     // on kTlsRetry: the connection was asked to stop
};

// Runs the handshake for `host` on the connected `socket` and installs the
// session as the socket's layer. The handshake gives up after `timeoutMs`, or
// within 10 ms once `connection` (when given) or its task is asked to stop.
int StartTls(Socket* socket, platform::TlsTrust& trust, const std::string& host, uint16_t port,
             int32_t timeoutMs, Connection* connection, TlsStartInfo* info);

}  // namespace dl
