// The socket operations of the connection layer over platform/net.h.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "download/connection.h"
#include "download/mystrlib.h"
#include "download/socket_layer.h"
#include "download/task.h"
#include "platform/net.h"

namespace dl {

namespace {

// Every wait is sliced to this, so that a stop request is seen quickly.
constexpr int kWaitStepMs = 10;

constexpr int kNotSocketCode = -10038;

bool Stopping(const std::atomic<int32_t>* flag, int32_t value) {
  return flag != nullptr && flag->load() == value;
}

int LastError() {
  return MapSocketError(platform::LastSocketError());
}

// Readiness of the stream: bytes held inside a layer count as readable.
int WaitStream(Socket* socket, bool read, bool write, int timeoutMs) {
  if (read && socket->layer && socket->layer->HasBufferedInput()) return platform::kReadable;
  return platform::WaitSocket(socket->handle.load(), read, write, timeoutMs);
}

int64_t WriteStream(Socket* socket, const char* data, size_t length) {
  if (socket->layer) return socket->layer->Write(data, length);
  return platform::SendSome(socket->handle.load(), data, length);
}

// A readiness that lets a read or write proceed to report its own result
// (errors and a closed peer included).
bool ReadyFor(int ready, int wanted) {
  return (ready & (wanted | platform::kErrorPending | platform::kHungUp)) != 0;
}

// Restores blocking mode on every way out of a connect.
struct BlockingAgain {
  Socket* socket;
  ~BlockingAgain() { platform::SetNonBlocking(socket->handle.load(), false); }
};

}  // namespace

Socket* OpenSocket() {
  platform::SocketHandle handle = platform::CreateTcpSocket();
  if (handle == platform::kNoSocket) return nullptr;
  Socket* socket = new Socket;
  socket->handle.store(handle);
  return socket;
}

void CloseSocket(Socket* socket) {
  if (socket == nullptr) return;
  socket->layer.reset();
  platform::CloseTcpSocket(socket->handle.exchange(platform::kNoSocket));
  delete socket;
}

void ShutdownSocket(Socket* socket) {
  if (socket == nullptr) return;
  platform::SocketHandle handle = socket->handle.load();
  if (handle != platform::kNoSocket) platform::ShutdownTcpSocket(handle);
}

int SetSocketBlocking(Socket* socket, bool blocking) {
  if (socket == nullptr) return 0;
  return platform::SetNonBlocking(socket->handle.load(), !blocking) ? 1 : 0;
}

int ConnectWithTimeout(Socket* socket, const std::string& dottedAddress, uint16_t port,
                       int32_t timeoutMs, const std::atomic<int32_t>* stopFlag, int32_t stopValue) {
  if (socket == nullptr) return kNotSocketCode;
  int32_t steps = std::max<int32_t>(1, timeoutMs / kWaitStepMs);
  platform::SocketHandle handle = socket->handle.load();
  if (!platform::SetNonBlocking(handle, true)) return LastError();
  BlockingAgain restore{socket};

  if (platform::StartConnect(handle, dottedAddress, port) == 0) return 0;
  int error = platform::LastSocketError();
  if (error != platform::kSockWouldBlock && error != platform::kSockInProgress) {
    return MapSocketError(error);
  }

  for (int32_t step = 0; step < steps; ++step) {
    int ready = platform::WaitSocket(handle, true, true, kWaitStepMs);
    if (ready < 0) return kErrWaitFailed;
    if (ready != 0) {
      // A failed connect also wakes the wait; its pending error tells the
      // two apart, so that a refused connect is reported at once.
      int pending = platform::PendingSocketError(handle);
      if (pending < 0) return kErrWaitFailed;
      if (pending != 0) return MapSocketError(pending);
      if (ready & platform::kWritable) return 0;
      return kErrWaitFailed;  // hung up or closed underneath without an error
    }
    if (Stopping(stopFlag, stopValue)) return kErrStopped;
    if (platform::PendingSocketError(handle) != 0) return kErrWaitFailed;
  }
  return kErrConnectTimeout;
}

int SendWithTimeout(Socket* socket, int32_t timeoutMs, int32_t length, const char* data) {
  if (socket == nullptr) return kNotSocketCode;
  if (data == nullptr && length > 0) return kErrNoBuffer;
  int wait = timeoutMs == 0 ? -1 : timeoutMs == -1 ? 0 : std::max<int32_t>(timeoutMs, 0);
  int ready = WaitStream(socket, false, true, wait);
  if (ready < 0) return kErrWaitFailed;
  if (ready == 0) return kErrSendTimeout;
  if (!ReadyFor(ready, platform::kWritable)) return kErrNotReady;
  int64_t sent = WriteStream(socket, data, static_cast<size_t>(std::max<int32_t>(length, 0)));
  if (sent <= 0) return LastError();
  return static_cast<int>(sent);
}

int ReceiveWithTimeout(Socket* socket, Connection* connection, int32_t wanted, int32_t largestRead,
                       int32_t timeoutMs, char* buffer, int32_t* readBudget, bool count,
                       int32_t* receivedSoFar) {
  if (buffer == nullptr) return kErrNoBuffer;
  if (socket == nullptr) return kNotSocketCode;
  auto keep = [&](int32_t received) {
    if (receivedSoFar != nullptr) *receivedSoFar = received;
  };
  int32_t received = 0;
  uint32_t idle = 0;
  // Set once a read would have blocked, so that the next round waits first.
  bool mustWait = false;
  while (wanted > 0) {
    // On a bare descriptor the read is tried first: while data keeps coming
    // (the usual case) that saves a readiness wait per receive. A layer
    // cannot read without blocking, so it is waited on first (its buffered
    // bytes count as readable).
    if (mustWait || socket->layer) {
      int ready = WaitStream(socket, true, false, kWaitStepMs);
      if (ready == 0) {
        idle += kWaitStepMs;
        // Unsigned, so that a negative time-out never runs out.
        if (idle > static_cast<uint32_t>(timeoutMs)) {
          keep(received);
          return kErrReceiveTimeout;
        }
        if (StopRequested(connection)) return received;
        continue;
      }
      if (ready < 0) {
        keep(received);
        return kErrWaitFailed;
      }
      if (!ReadyFor(ready, platform::kReadable)) return kErrNotReady;
      mustWait = false;
    }

    // A non-positive bound would turn every read into an empty one.
    int32_t chunk = largestRead > 0 ? std::min(wanted, largestRead) : wanted;
    char* into = buffer + received;
    int64_t n = socket->layer ? socket->layer->Read(into, static_cast<size_t>(chunk))
                              : platform::ReceiveIfAvailable(socket->handle.load(), into,
                                                             static_cast<size_t>(chunk));
    if (n == 0) {
      keep(received);
      return kErrPeerClosed;
    }
    if (n < 0) {
      int code = LastError();
      if (code == -platform::kSockWouldBlock) {
        mustWait = true;
        continue;
      }
      // A descriptor that is not open is what a wait reports as not ready;
      // the read alone cannot tell it from other failures.
      if (!socket->layer) {
        int state = platform::WaitSocket(socket->handle.load(), true, false, 0);
        if (state > 0 && (state & platform::kNotOpen) != 0) return kErrNotReady;
      }
      keep(received);
      return code;
    }
    int32_t got = static_cast<int32_t>(n);
    received += got;
    if (count && connection != nullptr && connection->task != nullptr) {
      AddReceivedBytes(connection->task, connection, got);
    }
    if (StopRequested(connection)) return received;
    if (readBudget != nullptr) {
      --*readBudget;
      if (*readBudget == 0) return received;
    }
    idle = 0;
    wanted -= got;
  }
  return received;
}

bool ResolveHostName(const std::string& name, std::string& dottedOut) {
  std::optional<std::string> dotted = platform::ResolveIPv4(name);
  if (!dotted || dotted->size() > 15) return false;
  dottedOut = *dotted;
  return true;
}

int IsDottedQuad(const std::string& text) {
  // A trailing dot would leave four pieces before it; such a text is a name
  // written with its root dot, not an address.
  if (!text.empty() && text.back() == '.') return 0;
  std::vector<std::string> pieces;
  SplitText(text, ".", -1, pieces);
  if (pieces.size() != 4) return 0;
  for (const std::string& piece : pieces) {
    if (piece.size() > 3) return 0;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return 0;
  }
  return 1;
}

std::optional<std::string> LocalHostAddress() {
  std::optional<std::string> name = platform::LocalHostName();
  if (!name) return std::nullopt;
  std::string dotted;
  if (!ResolveHostName(*name, dotted)) return std::nullopt;
  return dotted;
}

int SocketLocalPort(Socket* socket) {
  if (socket == nullptr) return -1;
  return platform::LocalPort(socket->handle.load());
}

std::optional<std::string> SocketLocalAddress(Socket* socket) {
  if (socket == nullptr) return std::nullopt;
  return platform::LocalAddress(socket->handle.load());
}

std::optional<std::string> SocketPeerAddress(Socket* socket) {
  if (socket == nullptr) return std::nullopt;
  return platform::PeerAddress(socket->handle.load());
}

int BindAndListen(Socket* socket, int backlog) {
  if (socket == nullptr) return kNotSocketCode;
  if (!platform::BindAnyAndListen(socket->handle.load(), backlog)) return LastError();
  return 0;
}

Socket* AcceptFrom(Socket* listener, const std::string& allowedPeer, int32_t timeoutMs,
                   const std::atomic<int32_t>* stopFlag, int32_t stopValue) {
  if (listener == nullptr) return nullptr;
  platform::SocketHandle handle = listener->handle.load();
  // Non-blocking while accepting: a connection that goes away between the
  // wait and the accept must not leave the accept blocked.
  if (!platform::SetNonBlocking(handle, true)) return nullptr;
  BlockingAgain restore{listener};
  int32_t steps = std::max<int32_t>(1, timeoutMs / kWaitStepMs);
  for (int32_t step = 0; step < steps; ++step) {
    int ready = platform::WaitSocket(handle, true, false, kWaitStepMs);
    if (ready < 0) return nullptr;
    if (ready & platform::kReadable) {
      std::string peer;
      platform::SocketHandle accepted = platform::AcceptConnection(handle, &peer);
      if (accepted != platform::kNoSocket) {
        if (peer == allowedPeer) {
          Socket* socket = new Socket;
          socket->handle.store(accepted);
          return socket;
        }
        // Only the server we talk to may deliver the data.
        platform::CloseTcpSocket(accepted);
      }
    } else if (ready != 0) {
      return nullptr;  // the listener itself failed
    }
    if (Stopping(stopFlag, stopValue)) return nullptr;
  }
  return nullptr;
}

int MapSocketError(int socketError) {
  switch (socketError) {
    case 10004:
    case 10014:
    case 10022:
    case 10035:
    case 10036:
    case 10038:
    case 10040:
    case 10045:
    case 10050:
    case 10052:
    case 10053:
    case 10054:
    case 10056:
    case 10057:
    case 10058:
    case 10060:
    case 10093:
      return -socketError;
    default:
      return kErrUnknownSocket;
  }
}

const char* SocketErrorText(int code) {
  switch (code) {
    case -10093:
      return "应用程序没有调用 WSAStartup，或者 WSAStartup 失败。";
    case -10050:
      return "套接字操作遇到了一个已死的网络。";
    case -10014:
      return "系统检测到在一个调用中尝试使用指针参数时的无效指针地址。";
    case -10057:
      return "由于套接字没有连接并且(当使用一个 sendto "
             "调用发送数据报套接字时)没有提供地址，发送或接收数据的请求没有被接受";
    case -10004:
      return "一个封锁操作被对 WSACancelBlockingCall 的调用中断。";
    case -10036:
      return "目前正在执行一个阻挡性操作。";
    case -10052:
      return "当该操作在进行中，由于保持活动的操作检测到一个故障，该连接中断。";
    case -10038:
      return "在一个非套接字上尝试了一个操作。";
    case -10045:
      return "参考的对象类型不支持尝试的操作。";
    case -10058:
      return "由于以前的关闭调用，套接字在那个方向已经关闭，发送或接收数据的请求没有被接受。";
    case -10035:
      return "无法立即完成一个非阻挡性套接字操作。";
    case -10040:
      return "用户用于接收数据报的缓冲器比数据报小。";
    case -10022:
      return "过程调用无效。";
    case -10053:
      return "您的主机中的软件放弃了一个已建立的连接。";
    case -10060:
      return "由于连接方在一段时间后没有正确答复或连接的主机没有反应，连接尝试失败。";
    case -10054:
      return "远程主机强迫关闭了一个现有的连接。";
    default:
      return nullptr;
  }
}

std::optional<std::string> ResolveServer(Connection* connection, const std::string& written,
                                         const std::string& name, const std::string& resolvingText,
                                         const std::string& failedText) {
  if (IsDottedQuad(written)) return written;
  ReportStatus(connection, resolvingText, kStatusProgress);
  std::string dotted;
  if (!ResolveHostName(name, dotted)) {
    ReportStatus(connection, failedText, kStatusError);
    return std::nullopt;
  }
  return dotted;
}

bool StopRequested(const Connection* connection) {
  if (connection == nullptr) return false;
  if (connection->runState.load() == kRunAskedToStop) return true;
  return connection->task != nullptr && connection->task->stopFlag.load() == kStopFlagSet;
}

void ReportSocketError(Connection* connection, int code) {
  const char* text;
  switch (code) {
    case kErrPeerClosed:
      text = "有错误发生";
      break;
    case kErrStreamRead:
      text = "读MMS数据错误";
      break;
    case kErrReceiveTimeout:
      text = "接收数据超时";
      break;
    case kErrNotReady:
      text = "FD_ISSET 找不到需要的SOCK";
      break;
    case kErrSendTimeout:
      text = "等待接收或发送数据超时";
      break;
    case kErrWaitFailed:
      text = "等待接收或发送数据错误";
      break;
    case kErrNoBuffer:
      text = "空指针错误";
      break;
    case kErrNoReceivePath:
      text = "设置或获得SOCK状态出错";
      break;
    default:
      text = SocketErrorText(code);
      if (text == nullptr) text = "未知错误";
      break;
  }
  ReportStatus(connection, text, kStatusError);
}

}  // namespace dl
