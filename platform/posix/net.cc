#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/dotted_address.h"

namespace platform {

namespace {

thread_local int lastSocketError = 0;

int Fail(int systemError) {
  lastSocketError = SocketErrorFromSystem(systemError);
  return -1;
}

void Succeed() {
  lastSocketError = 0;
}

bool ParseDotted(const std::string& text, in_addr* out) {
  uint32_t value = 0;
  if (!ParseDottedAddress(text, &value)) return false;
  out->s_addr = htonl(value);
  return true;
}

std::optional<std::string> DottedText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

int LastSocketError() {
  return lastSocketError;
}

void SetLastSocketError(int socketError) {
  lastSocketError = socketError;
}

int SocketErrorFromSystem(int systemError) {
  switch (systemError) {
    case 0:
      return 0;
    case EINTR:
      return 10004;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return 10035;
    case EINPROGRESS:
    case EALREADY:
      return 10036;
    case ENOTSOCK:
      return 10038;
    case EMSGSIZE:
      return 10040;
    case EOPNOTSUPP:
      return 10045;
    case ENETDOWN:
      return 10050;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
    case EPIPE:
      return 10054;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    default:
      return systemError;
  }
}

SocketHandle CreateTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(errno);
    return kNoSocket;
  }
  Succeed();
  return fd;
}

void CloseTcpSocket(SocketHandle socket) {
  if (socket != kNoSocket) ::close(socket);
}

bool ShutdownTcpSocket(SocketHandle socket) {
  if (::shutdown(socket, SHUT_RDWR) != 0) {
    Fail(errno);
    return false;
  }
  Succeed();
  return true;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) {
    Fail(errno);
    return false;
  }
  int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(socket, F_SETFL, wanted) != 0) {
    Fail(errno);
    return false;
  }
  Succeed();
  return true;
}

int StartConnect(SocketHandle socket, const std::string& dottedAddress, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!ParseDotted(dottedAddress, &address.sin_addr)) return Fail(EINVAL);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(errno);
  }
  Succeed();
  return 0;
}

int PendingSocketError(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Fail(errno);
  Succeed();
  return SocketErrorFromSystem(error);
}

int WaitSocket(SocketHandle socket, bool wantRead, bool wantWrite, int timeoutMs) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
  uint64_t deadline = timeoutMs > 0 ? TickMs() + static_cast<uint64_t>(timeoutMs) : 0;
  int wait = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    int n = ::poll(&entry, 1, wait);
    if (n >= 0) break;
    if (errno != EINTR) return Fail(errno);
    if (timeoutMs > 0) {
      uint64_t now = TickMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
  }
  Succeed();
  int ready = 0;
  if (entry.revents & POLLIN) ready |= kReadable;
  if (entry.revents & POLLOUT) ready |= kWritable;
  if (entry.revents & POLLERR) ready |= kErrorPending;
  if (entry.revents & POLLHUP) ready |= kHungUp;
  if (entry.revents & POLLNVAL) ready |= kNotOpen;
  return ready;
}

int64_t SendSome(SocketHandle socket, const char* data, size_t length) {
  for (;;) {
    ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
      Succeed();
      return n;
    }
    if (errno != EINTR) return Fail(errno);
  }
}

int64_t ReceiveSome(SocketHandle socket, char* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, length, 0);
    if (n >= 0) {
      Succeed();
      return n;
    }
    if (errno != EINTR) return Fail(errno);
  }
}

int64_t ReceiveIfAvailable(SocketHandle socket, char* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::recv(socket, buffer, length, MSG_DONTWAIT);
    if (n >= 0) {
      Succeed();
      return n;
    }
    if (errno != EINTR) return Fail(errno);
  }
}

bool BindAnyAndListen(SocketHandle socket, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    {
      Fail(errno);
      return false;
    }
  }
  if (::listen(socket, backlog) != 0) {
    Fail(errno);
    return false;
  }
  Succeed();
  return true;
}

SocketHandle AcceptConnection(SocketHandle listener, std::string* peerAddress) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd;
  for (;;) {
    fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EINTR) {
      Fail(errno);
      return kNoSocket;
    }
  }
  Succeed();
  if (peerAddress) *peerAddress = DottedText(address).value_or(std::string());
  return fd;
}

int LocalPort(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail(errno);
  }
  Succeed();
  return ntohs(address.sin_port);
}

std::optional<std::string> LocalAddress(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail(errno);
    return std::nullopt;
  }
  Succeed();
  return DottedText(address);
}

std::optional<std::string> PeerAddress(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail(errno);
    return std::nullopt;
  }
  Succeed();
  return DottedText(address);
}

std::optional<std::string> ResolveIPv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> dotted;
  for (addrinfo* entry = results; entry != nullptr && !dotted; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      dotted = DottedText(*reinterpret_cast<const sockaddr_in*>(entry->ai_addr));
    }
  }
  ::freeaddrinfo(results);
  return dotted;
}

std::optional<std::string> LocalHostName() {
  char name[100] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace platform
