// The connection layer: address parsing, the Connection record and the task's
// connection list, the socket operations with their time-outs and stop tests,
// the engine's negative result codes and their texts.
//
// All socket I/O goes through `Socket`, a small stream object that owns one
// platform socket. A later encrypted stream slots in behind the same calls;
// the protocol steps never touch the platform socket themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "download/protocol_types.h"
#include "platform/mutex.h"

namespace dl {

struct DownloadTask;

// ---------------------------------------------------------------- addresses

// kUrlHttps is HTTP over TLS (port 443); the task runs HTTP's steps over an
// encrypted stream.
enum UrlType : int32_t {
  kUrlNone = 0,
  kUrlHttp = 1,
  kUrlFtp = 2,
  kUrlMms = 3,
  kUrlRtsp = 4,
  kUrlHttps = 5,
};

struct UrlParts {
  int32_t type = kUrlNone;
  uint16_t port = 65535;
  std::optional<std::string> authority;  // as written: user info and port included
  std::optional<std::string> path;       // from the first "/" after the authority
};

// An address whose port is anything but decimal digits up to 65535 has no
// parts: a port never wraps onto another one.
UrlParts ParseUrl(const char* address);

// The port of a proxy text, "HOST" or "HOST:PORT": 80 without a ":", else
// the decimal digits after the last ":", 1 to 65535; none for anything else
// ("host:", "host:80x", "host:70000"), so that no port wraps onto another.
std::optional<uint16_t> ProxyPort(std::string_view proxy);

// ---------------------------------------------------------------- result codes

inline constexpr int kErrUnknownSocket = -1;
inline constexpr int kErrNoReceivePath = -3;
inline constexpr int kErrNoBuffer = -4;
inline constexpr int kErrWaitFailed = -5;
inline constexpr int kErrSendTimeout = -6;
inline constexpr int kErrNotReady = -9;
inline constexpr int kErrReceiveTimeout = -10;
inline constexpr int kErrConnectTimeout = -11;
inline constexpr int kErrStopped = -20;
inline constexpr int kErrStreamRead = -21;
inline constexpr int kErrPeerClosed = -22;

// ---------------------------------------------------------------- sockets

// One TCP stream over IPv4. Created by OpenSocket, released by CloseSocket.
struct Socket;

Socket* OpenSocket();              // nullptr on failure
void CloseSocket(Socket* socket);  // nullptr is ignored
// Shuts both directions down so that a thread blocked on the socket returns;
// the socket stays allocated until CloseSocket. Safe from another thread.
void ShutdownSocket(Socket* socket);
int SetSocketBlocking(Socket* socket, bool blocking);  // 1 ok, 0 failed

// `stopFlag` is polled every 10 ms; when it holds `stopValue` the connect is
// abandoned with kErrStopped.
int ConnectWithTimeout(Socket* socket, const std::string& dottedAddress, uint16_t port,
                       int32_t timeoutMs, const std::atomic<int32_t>* stopFlag, int32_t stopValue);
// timeoutMs 0 waits without limit, -1 does not wait.
int SendWithTimeout(Socket* socket, int32_t timeoutMs, int32_t length, const char* data);
// See the connection layer's rules: waits in 10 ms steps, stops early when the
// connection is asked to stop, counts bytes into the task when `count` is set.
int ReceiveWithTimeout(Socket* socket, struct Connection* connection, int32_t wanted,
                       int32_t largestRead, int32_t timeoutMs, char* buffer, int32_t* readBudget,
                       bool count, int32_t* receivedSoFar);

bool ResolveHostName(const std::string& name, std::string& dottedOut);
int IsDottedQuad(const std::string& text);
std::optional<std::string> LocalHostAddress();
int SocketLocalPort(Socket* socket);  // host order, or -1
// Dotted local address of a bound or connected socket, or none.
std::optional<std::string> SocketLocalAddress(Socket* socket);
// Dotted address of the peer of a connected socket, or none.
std::optional<std::string> SocketPeerAddress(Socket* socket);

// Listening sockets for FTP's active mode.
int BindAndListen(Socket* socket, int backlog);  // any address, port 0; 0 ok, negative code
// Waits up to `timeoutMs` (10 ms steps, stop tests as for connect) for one
// incoming connection from `allowedPeer`; connections from elsewhere are
// closed and waiting goes on. Returns the accepted socket or nullptr.
Socket* AcceptFrom(Socket* listener, const std::string& allowedPeer, int32_t timeoutMs,
                   const std::atomic<int32_t>* stopFlag, int32_t stopValue);

// The dotted address a connection's first step connects to. `written` is the
// host as the address or the proxy setting wrote it; a dotted IPv4 address
// there is taken as it is. Otherwise `resolvingText` is reported, `name` is
// looked up, and a failed look-up reports `failedText` and gives none.
std::optional<std::string> ResolveServer(struct Connection* connection, const std::string& written,
                                         const std::string& name, const std::string& resolvingText,
                                         const std::string& failedText);

int MapSocketError(int socketError);
// Text for a negative socket error code, or nullptr.
const char* SocketErrorText(int code);
void ReportSocketError(struct Connection* connection, int code);

// ---------------------------------------------------------------- connections

enum RunState : int32_t { kRunEnded = -1, kRunAskedToStop = 0, kRunRunning = 1 };

inline constexpr int32_t kProbeMarker = -1;

// The three sockets a connection may hold.
enum class SocketSlot { kData, kControl, kListen };

struct Connection {
  std::atomic<uint32_t> threadId{0};
  int32_t number = 0;  // active connections right after this one registered
  std::atomic<int32_t> runState{kRunEnded};
  // Guards the three socket fields against the task thread, which shuts them
  // down to cut a connection off. The worker stores and closes its sockets
  // through ReplaceConnectionSocket (task.h) and reads them through
  // DataSocket, ControlSocket and ListenSocket; neither keeps the lock across
  // a socket call.
  platform::Mutex socketLock;
  Socket* dataSocket GUARDED_BY(socketLock) = nullptr;
  Socket* controlSocket GUARDED_BY(socketLock) = nullptr;
  Socket* listenSocket GUARDED_BY(socketLock) = nullptr;
  DownloadTask* task = nullptr;
  int32_t segmentIndex = 0;
  int32_t rangeStart = 0;     // segment start, or kProbeMarker for the first connection
  int32_t rangeLength = 0;    // segment length, or further connections wanted
  int32_t receivedBytes = 0;  // guarded by the task's progressLock
  char* buffer = nullptr;     // BufferSize bytes, owned
  int32_t bufferSize = 0;
  HttpResponseInfo response;
  // The pause the server asked for before the next retry (Retry-After), in
  // ms; 0 when none. The worker's retry takes it and clears it.
  int32_t retryAfterMs = 0;
  void* streamState = nullptr;
  std::thread thread;  // the worker; joinable while it has a handle
};

// True once the connection or its whole task is asked to stop: every wait and
// every step checks it.
bool StopRequested(const Connection* connection);

// The field of `slot`.
inline Socket*& SocketField(Connection* connection, SocketSlot slot)
    REQUIRES(connection->socketLock) {
  switch (slot) {
    case SocketSlot::kControl:
      return connection->controlSocket;
    case SocketSlot::kListen:
      return connection->listenSocket;
    case SocketSlot::kData:
      break;
  }
  return connection->dataSocket;
}

// The socket in a slot, or nullptr. Only the connection's own worker closes
// or replaces its sockets, so the worker may go on using the one it got
// after the lock is given back; the task thread only shuts them down.
inline Socket* ConnectionSocket(Connection* connection, SocketSlot slot)
    EXCLUDES(connection->socketLock) {
  platform::MutexLock hold(connection->socketLock);
  return SocketField(connection, slot);
}
inline Socket* DataSocket(Connection* connection) EXCLUDES(connection->socketLock) {
  return ConnectionSocket(connection, SocketSlot::kData);
}
inline Socket* ControlSocket(Connection* connection) EXCLUDES(connection->socketLock) {
  return ConnectionSocket(connection, SocketSlot::kControl);
}
inline Socket* ListenSocket(Connection* connection) EXCLUDES(connection->socketLock) {
  return ConnectionSocket(connection, SocketSlot::kListen);
}

// Reports a status message for the connection's task (kinds: StatusKind).
void ReportStatus(Connection* connection, const std::string& text, int32_t kind);

}  // namespace dl
