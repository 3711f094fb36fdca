// Socket services: IPv4 TCP stream sockets, readiness waits, name lookups.
//
// Failures are reported the way the download engine's codes expect them: a
// call that fails returns -1 (or false) and leaves a socket-error number for
// the calling thread in LastSocketError(). Those numbers are the classic
// socket-library numbers (10035 would-block, 10036 in progress, 10054 reset,
// ...), so that the engine speaks one set of codes on every platform; errors
// without such a number keep the platform's own value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// A platform socket descriptor; kNoSocket is none. On Windows a socket is a
// handle of pointer width and none is INVALID_SOCKET.
#ifdef _WIN32
using SocketHandle = uintptr_t;
inline constexpr SocketHandle kNoSocket = ~static_cast<uintptr_t>(0);
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Socket-error numbers that the engine tests for by name.
inline constexpr int kSockWouldBlock = 10035;
inline constexpr int kSockInProgress = 10036;
inline constexpr int kSockInvalidArgument = 10022;
inline constexpr int kSockNotSocket = 10038;

// The socket-error number of the last failed call of this file on the calling
// thread; 0 after a call that succeeded.
int LastSocketError();
// Sets LastSocketError() for the calling thread: for the platform's stream
// layers over sockets (TLS), whose failures speak the same numbers.
void SetLastSocketError(int socketError);
// The socket-error number for a platform error value (errno on POSIX).
int SocketErrorFromSystem(int systemError);

// A new blocking IPv4 TCP stream socket, or kNoSocket.
SocketHandle CreateTcpSocket();
// Releases the descriptor. Not safe while another thread still uses it.
void CloseTcpSocket(SocketHandle socket);
// Ends both directions, so that a thread blocked on the socket returns.
// Safe from another thread while the socket is open.
bool ShutdownTcpSocket(SocketHandle socket);
bool SetNonBlocking(SocketHandle socket, bool nonBlocking);

// Starts (or, on a blocking socket, performs) a connect to a dotted IPv4
// address. Returns 0 when connected, else -1: LastSocketError() is
// kSockInProgress while a non-blocking connect is under way.
int StartConnect(SocketHandle socket, const std::string& dottedAddress, uint16_t port);
// The error that a non-blocking connect ended with (0 for none), or -1 when it
// cannot be read.
int PendingSocketError(SocketHandle socket);

// Readiness bits of WaitSocket.
enum Readiness : int {
  kReadable = 1,
  kWritable = 2,
  kErrorPending = 4,  // an error is pending on the socket
  kHungUp = 8,        // the peer has closed, or the socket was shut down
  kNotOpen = 16,      // the handle is not an open descriptor
};
// Waits until the socket is ready for what `wantRead` / `wantWrite` ask, at
// most `timeoutMs` milliseconds (negative: without limit, 0: no wait).
// Returns the readiness bits (0 when the time ran out), or -1 on failure.
// An interrupted wait is resumed for the remaining time.
int WaitSocket(SocketHandle socket, bool wantRead, bool wantWrite, int timeoutMs);

// One send of up to `length` bytes; never raises a signal on a closed peer.
// Returns the bytes sent, or -1.
int64_t SendSome(SocketHandle socket, const char* data, size_t length);
// One receive of up to `length` bytes. Returns the bytes read, 0 when the peer
// has closed, or -1.
int64_t ReceiveSome(SocketHandle socket, char* buffer, size_t length);
// As ReceiveSome, but never blocks, whatever the socket's mode: -1 with
// kSockWouldBlock when no byte is waiting.
int64_t ReceiveIfAvailable(SocketHandle socket, char* buffer, size_t length);

// Binds to any local address with a port chosen by the system, and listens.
bool BindAnyAndListen(SocketHandle socket, int backlog);
// Accepts one pending connection (blocking on a blocking listener). The new
// socket is blocking. Returns it with the peer's dotted address, or kNoSocket.
SocketHandle AcceptConnection(SocketHandle listener, std::string* peerAddress);

// The local port in host order, or -1.
int LocalPort(SocketHandle socket);
// The dotted local address of a bound or connected socket, or none.
std::optional<std::string> LocalAddress(SocketHandle socket);
// The dotted address of a connected socket's peer, or none.
std::optional<std::string> PeerAddress(SocketHandle socket);

// The dotted text of the first IPv4 address of `name`, or none.
std::optional<std::string> ResolveIPv4(const std::string& name);
// The local host's name, or none.
std::optional<std::string> LocalHostName();

}  // namespace platform
