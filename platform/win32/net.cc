// Sockets on Winsock 2. The engine's socket-error numbers are Winsock's own,
// so WSAGetLastError() is reported as it stands.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <set>

#include "platform/clock.h"
#include "platform/dotted_address.h"
#include "platform/mutex.h"

namespace platform {

namespace {

thread_local int lastSocketError = 0;

// Winsock is started once for the process and stays up until it ends.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int Fail(int socketError) {
  lastSocketError = socketError;
  return -1;
}

int FailLast() {
  return Fail(WSAGetLastError());
}

void Succeed() {
  lastSocketError = 0;
}

SOCKET Native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

bool ParseDotted(const std::string& text, in_addr* out) {
  uint32_t value = 0;
  if (!ParseDottedAddress(text, &value)) return false;
  out->s_addr = htonl(value);
  return true;
}

std::string DottedText(const sockaddr_in& address) {
  uint32_t value = ntohl(address.sin_addr.s_addr);
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// Sockets shut down by this process and not yet closed. A shutdown from
// another thread does not end a select already waiting on the socket (not
// under Wine, not on every Windows), so waits look here between slices; and
// a receive after the shutdown is the end of the stream, as on POSIX, not
// WSAESHUTDOWN.
platform::Mutex shutLock;
std::set<SOCKET> shutSockets GUARDED_BY(shutLock);

bool WasShutDown(SOCKET s) {
  platform::MutexLock guard(shutLock);
  return shutSockets.count(s) != 0;
}

void Forget(SOCKET s) {
  platform::MutexLock guard(shutLock);
  shutSockets.erase(s);
}

// The longest single select of a wait, so that a shutdown is seen soon.
constexpr int kWaitSliceMs = 50;

int Clamp(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

}  // namespace

int LastSocketError() {
  return lastSocketError;
}

void SetLastSocketError(int socketError) {
  lastSocketError = socketError;
}

int SocketErrorFromSystem(int systemError) {
  return systemError;
}

SocketHandle CreateTcpSocket() {
  if (!StartWinsock()) {
    Fail(WSANOTINITIALISED);
    return kNoSocket;
  }
  // Not inherited: a program started meanwhile must not keep a connection open.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    FailLast();
    return kNoSocket;
  }
  Forget(s);  // a handle value may come back after a close
  Succeed();
  return static_cast<SocketHandle>(s);
}

void CloseTcpSocket(SocketHandle socket) {
  if (socket == kNoSocket) return;
  Forget(Native(socket));
  closesocket(Native(socket));
}

bool ShutdownTcpSocket(SocketHandle socket) {
  {
    platform::MutexLock guard(shutLock);
    shutSockets.insert(Native(socket));
  }
  if (shutdown(Native(socket), SD_BOTH) != 0) {
    FailLast();
    return false;
  }
  Succeed();
  return true;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  if (ioctlsocket(Native(socket), FIONBIO, &mode) != 0) {
    FailLast();
    return false;
  }
  Succeed();
  return true;
}

int StartConnect(SocketHandle socket, const std::string& dottedAddress, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!ParseDotted(dottedAddress, &address.sin_addr)) return Fail(WSAEINVAL);
  if (connect(Native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = WSAGetLastError();
    // A non-blocking connect under way is "would block" on Windows; the engine
    // expects the in-progress number for it.
    return Fail(error == WSAEWOULDBLOCK ? WSAEINPROGRESS : error);
  }
  Succeed();
  return 0;
}

int PendingSocketError(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
      0) {
    return FailLast();
  }
  Succeed();
  return error;
}

namespace {

// One select of at most `timeoutMs` (negative: without limit).
int SelectOnce(SOCKET s, bool wantRead, bool wantWrite, int timeoutMs) {
  fd_set readSet;
  fd_set writeSet;
  fd_set errorSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&errorSet);
  if (wantRead) FD_SET(s, &readSet);
  if (wantWrite) FD_SET(s, &writeSet);
  FD_SET(s, &errorSet);
  timeval limit{};
  if (timeoutMs > 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
  }
  int n = select(0, wantRead ? &readSet : nullptr, wantWrite ? &writeSet : nullptr, &errorSet,
                 timeoutMs < 0 ? nullptr : &limit);
  if (n < 0) {
    int error = WSAGetLastError();
    if (error == WSAENOTSOCK) {
      Succeed();
      return kNotOpen;
    }
    return Fail(error);
  }
  Succeed();
  int ready = 0;
  if (wantRead && FD_ISSET(s, &readSet)) ready |= kReadable;
  if (wantWrite && FD_ISSET(s, &writeSet)) ready |= kWritable;
  if (FD_ISSET(s, &errorSet)) ready |= kErrorPending;
  return ready;
}

}  // namespace

int WaitSocket(SocketHandle socket, bool wantRead, bool wantWrite, int timeoutMs) {
  // select, not WSAPoll: WSAPoll does not report a refused non-blocking
  // connect on many Windows versions, while select names it in the error set.
  SOCKET s = Native(socket);
  uint64_t deadline = timeoutMs > 0 ? TickMs() + static_cast<uint64_t>(timeoutMs) : 0;
  for (;;) {
    if (WasShutDown(s)) {
      Succeed();
      return kHungUp | (wantRead ? kReadable : 0) | (wantWrite ? kWritable : 0);
    }
    int slice = kWaitSliceMs;
    if (timeoutMs == 0) {
      slice = 0;
    } else if (timeoutMs > 0) {
      uint64_t now = TickMs();
      uint64_t left = now >= deadline ? 0 : deadline - now;
      if (left < static_cast<uint64_t>(slice)) slice = static_cast<int>(left);
    }
    int ready = SelectOnce(s, wantRead, wantWrite, slice);
    if (ready != 0 || slice == 0 || (timeoutMs > 0 && TickMs() >= deadline)) return ready;
  }
}

int64_t SendSome(SocketHandle socket, const char* data, size_t length) {
  int n = send(Native(socket), data, Clamp(length), 0);
  if (n < 0) return FailLast();
  Succeed();
  return n;
}

int64_t ReceiveSome(SocketHandle socket, char* buffer, size_t length) {
  int n = recv(Native(socket), buffer, Clamp(length), 0);
  if (n < 0 && WSAGetLastError() == WSAESHUTDOWN && WasShutDown(Native(socket))) n = 0;
  if (n < 0) return FailLast();
  Succeed();
  return n;
}

int64_t ReceiveIfAvailable(SocketHandle socket, char* buffer, size_t length) {
  // Winsock has no per-call "don't wait": a readable socket is one whose
  // receive returns at once (bytes, the peer's end or an error).
  int ready = WaitSocket(socket, true, false, 0);
  if (ready < 0) return -1;
  if ((ready & (kReadable | kErrorPending)) == 0) return Fail(WSAEWOULDBLOCK);
  return ReceiveSome(socket, buffer, length);
}

bool BindAnyAndListen(SocketHandle socket, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  if (bind(Native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(Native(socket), backlog) != 0) {
    FailLast();
    return false;
  }
  Succeed();
  return true;
}

SocketHandle AcceptConnection(SocketHandle listener, std::string* peerAddress) {
  sockaddr_in address{};
  int length = sizeof address;
  SOCKET s = accept(Native(listener), reinterpret_cast<sockaddr*>(&address), &length);
  if (s == INVALID_SOCKET) {
    FailLast();
    return kNoSocket;
  }
  // An accepted socket inherits the listener's non-blocking mode on Windows.
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  Forget(s);
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  Succeed();
  if (peerAddress) *peerAddress = DottedText(address);
  return static_cast<SocketHandle>(s);
}

int LocalPort(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return FailLast();
  }
  Succeed();
  return ntohs(address.sin_port);
}

std::optional<std::string> LocalAddress(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    FailLast();
    return std::nullopt;
  }
  Succeed();
  return DottedText(address);
}

std::optional<std::string> PeerAddress(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getpeername(Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    FailLast();
    return std::nullopt;
  }
  Succeed();
  return DottedText(address);
}

std::optional<std::string> ResolveIPv4(const std::string& name) {
  if (!StartWinsock()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> dotted;
  for (addrinfo* entry = results; entry != nullptr && !dotted; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      dotted = DottedText(*reinterpret_cast<const sockaddr_in*>(entry->ai_addr));
    }
  }
  freeaddrinfo(results);
  return dotted;
}

std::optional<std::string> LocalHostName() {
  if (!StartWinsock()) return std::nullopt;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace platform
