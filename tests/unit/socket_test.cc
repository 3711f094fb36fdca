// The socket layer against loopback listeners of the test itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/connection.h"
#include "download/socket_layer.h"
#include "download/task.h"
#include "platform/clock.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Long enough never to run out on a loaded machine; a test that waits this
// long has already failed.
constexpr int32_t kLong = 20000;

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = dl::OpenSocket();
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(dl::BindAndListen(listener_, 8), 0);
    port_ = static_cast<uint16_t>(dl::SocketLocalPort(listener_));
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    dl::CloseSocket(client_);
    dl::CloseSocket(server_);
    dl::CloseSocket(listener_);
  }

  // A connected pair: client_ from ConnectWithTimeout, server_ from AcceptFrom.
  void Connect() {
    client_ = dl::OpenSocket();
    ASSERT_NE(client_, nullptr);
    ASSERT_EQ(dl::ConnectWithTimeout(client_, kLoopback, port_, kLong, nullptr, 1), 0);
    server_ = dl::AcceptFrom(listener_, kLoopback, kLong, nullptr, 1);
    ASSERT_NE(server_, nullptr);
  }

  void ServerSends(const std::string& bytes) {
    ASSERT_EQ(dl::SendWithTimeout(server_, kLong, static_cast<int32_t>(bytes.size()), bytes.data()),
              static_cast<int>(bytes.size()));
  }

  int Receive(int32_t wanted, int32_t largest, int32_t timeout, int32_t* budget = nullptr,
              dl::Connection* connection = nullptr) {
    buffer_.assign(static_cast<size_t>(wanted) + 1, '\0');
    receivedSoFar_ = -1;
    return dl::ReceiveWithTimeout(client_, connection, wanted, largest, timeout, buffer_.data(),
                                  budget, false, &receivedSoFar_);
  }

  // Waits until the client holds bytes to read (or the peer's close), so
  // that a test never depends on how fast loopback delivers.
  void ClientReadable() {
    ASSERT_GT(platform::WaitSocket(client_->handle.load(), true, false, kLong), 0);
  }

  std::string Got(int n) const { return std::string(buffer_.data(), static_cast<size_t>(n)); }

  dl::Socket* listener_ = nullptr;
  dl::Socket* client_ = nullptr;
  dl::Socket* server_ = nullptr;
  uint16_t port_ = 0;
  std::vector<char> buffer_;
  int32_t receivedSoFar_ = -1;
};

TEST_F(Loopback, ConnectsAndCarriesBytesBothWays) {
  Connect();
  EXPECT_EQ(dl::SocketPeerAddress(server_), kLoopback);
  EXPECT_EQ(dl::SocketPeerAddress(client_), kLoopback);
  EXPECT_EQ(dl::SocketLocalAddress(client_), kLoopback);
  EXPECT_GT(dl::SocketLocalPort(client_), 0);

  ServerSends("hello");
  ASSERT_EQ(Receive(5, 100, kLong), 5);
  EXPECT_EQ(Got(5), "hello");

  // the connect left the socket blocking again: a whole send goes out in one call
  std::string big(256 * 1024, 'x');
  std::thread reader([&] {
    std::vector<char> sink(big.size());
    int32_t got = 0;
    while (got < static_cast<int32_t>(big.size())) {
      int n = dl::ReceiveWithTimeout(server_, nullptr, static_cast<int32_t>(big.size()) - got,
                                     65536, kLong, sink.data() + got, nullptr, false, nullptr);
      if (n <= 0) break;
      got += n;
    }
    EXPECT_EQ(got, static_cast<int32_t>(big.size()));
  });
  EXPECT_EQ(dl::SendWithTimeout(client_, 0, static_cast<int32_t>(big.size()), big.data()),
            static_cast<int>(big.size()));
  reader.join();
}

TEST_F(Loopback, LargestReadAndReadBudgetBoundTheReads) {
  Connect();
  ServerSends("abcdef");
  // two reads of at most two bytes each, then the budget is used up
  int32_t budget = 2;
  ASSERT_EQ(Receive(6, 2, kLong, &budget), 4);
  EXPECT_EQ(Got(4), "abcd");
  EXPECT_EQ(budget, 0);
}

TEST_F(Loopback, ReadBudgetOfOneReturnsAfterTheFirstRead) {
  Connect();
  ServerSends("abc");
  int32_t budget = 1;
  int n = Receive(100, 100, kLong, &budget);
  ASSERT_GE(n, 1);
  ASSERT_LE(n, 3);
  EXPECT_EQ(Got(n), std::string("abc").substr(0, static_cast<size_t>(n)));
  EXPECT_EQ(budget, 0);
}

TEST_F(Loopback, ReceiveTimeOutKeepsWhatArrived) {
  Connect();
  EXPECT_EQ(Receive(10, 10, 30), dl::kErrReceiveTimeout);
  EXPECT_EQ(receivedSoFar_, 0);
  // time-out 0 gives up after the first empty wait
  EXPECT_EQ(Receive(10, 10, 0), dl::kErrReceiveTimeout);

  ServerSends("abc");
  ClientReadable();
  EXPECT_EQ(Receive(10, 10, 50), dl::kErrReceiveTimeout);
  EXPECT_EQ(receivedSoFar_, 3);
  EXPECT_EQ(Got(3), "abc");
}

TEST_F(Loopback, PeerCloseGives22AndKeepsWhatArrived) {
  Connect();
  ServerSends("ab");
  dl::CloseSocket(server_);
  server_ = nullptr;
  EXPECT_EQ(Receive(10, 10, kLong), dl::kErrPeerClosed);
  EXPECT_EQ(receivedSoFar_, 2);
  EXPECT_EQ(Got(2), "ab");
}

// A stream layer (encryption, later) that holds bytes it already took off
// the descriptor; once they are gone it reads the descriptor itself.
class BufferedLayer : public dl::SocketLayer {
 public:
  BufferedLayer(dl::Socket* socket, std::string held) : socket_(socket), held_(std::move(held)) {}
  bool HasBufferedInput() const override { return !held_.empty(); }
  int64_t Read(char* buffer, size_t length) override {
    if (held_.empty()) return platform::ReceiveSome(socket_->handle.load(), buffer, length);
    size_t n = std::min(length, held_.size());
    held_.copy(buffer, n);
    held_.erase(0, n);
    return static_cast<int64_t>(n);
  }
  int64_t Write(const char* data, size_t length) override {
    return platform::SendSome(socket_->handle.load(), data, length);
  }

 private:
  dl::Socket* socket_;
  std::string held_;
};

TEST_F(Loopback, BytesHeldInALayerAreReadBeforeAnyWaitThenTheDescriptor) {
  Connect();
  client_->layer = std::make_unique<BufferedLayer>(client_, "held");
  // Nothing waits on the descriptor: a time-out of 0 would end the first wait.
  EXPECT_EQ(Receive(4, 4, 0), 4);
  EXPECT_EQ(Got(4), "held");
  EXPECT_EQ(Receive(4, 4, 0), dl::kErrReceiveTimeout);
  ServerSends("wire");
  EXPECT_EQ(Receive(4, 4, kLong), 4);
  EXPECT_EQ(Got(4), "wire");
}

TEST(Receive, AHandleThatIsNotOpenGives9AndLeavesTheCountAlone) {
  dl::Socket socket;
  socket.handle = 1 << 20;  // far above any descriptor this process has open
  char buffer[8];
  int32_t soFar = -1;
  EXPECT_EQ(dl::ReceiveWithTimeout(&socket, nullptr, 8, 8, kLong, buffer, nullptr, false, &soFar),
            dl::kErrNotReady);
  EXPECT_EQ(soFar, -1);
}

TEST_F(Loopback, ReceiveEndsWhenTheConnectionIsAskedToStop) {
  Connect();
  dl::DownloadTask task;
  dl::Connection connection;
  connection.task = &task;
  connection.runState = dl::kRunRunning;

  // asked to stop while waiting: gives what it has, no time-out
  std::thread stopper([&] {
    platform::SleepMs(30);
    connection.runState = dl::kRunAskedToStop;
  });
  EXPECT_EQ(Receive(10, 10, -1, nullptr, &connection), 0);
  stopper.join();

  // the task's stop flag works the same way
  connection.runState = dl::kRunRunning;
  std::thread flagger([&] {
    platform::SleepMs(30);
    task.stopFlag = 1;
  });
  EXPECT_EQ(Receive(10, 10, -1, nullptr, &connection), 0);
  flagger.join();

  // a stop seen right after a read ends the receive with those bytes
  ServerSends("xyz");
  ClientReadable();
  EXPECT_EQ(Receive(10, 10, kLong, nullptr, &connection), 3);
}

TEST_F(Loopback, CountFlagAddsTheBytesToTaskAndConnection) {
  Connect();
  dl::DownloadTask task;
  dl::Connection connection;
  connection.task = &task;
  connection.runState = dl::kRunRunning;
  ServerSends("12345");
  buffer_.assign(16, '\0');
  ASSERT_EQ(dl::ReceiveWithTimeout(client_, &connection, 5, 5, kLong, buffer_.data(), nullptr, true,
                                   nullptr),
            5);
  {
    platform::MutexLock hold(task.progressLock);
    EXPECT_EQ(task.doneLength, 5);
    EXPECT_EQ(task.speedCounter, 5);
    EXPECT_EQ(connection.receivedBytes, 5);
  }

  ServerSends("678");
  ASSERT_EQ(dl::ReceiveWithTimeout(client_, &connection, 3, 3, kLong, buffer_.data(), nullptr,
                                   false, nullptr),
            3);
  platform::MutexLock hold(task.progressLock);
  EXPECT_EQ(task.doneLength, 5);  // not counted
  EXPECT_EQ(connection.receivedBytes, 5);
}

TEST_F(Loopback, ShutdownFromAnotherThreadEndsABlockedReceive) {
  Connect();
  std::thread cutter([&] {
    platform::SleepMs(30);
    dl::ShutdownSocket(client_);
  });
  EXPECT_EQ(Receive(10, 10, kLong), dl::kErrPeerClosed);
  cutter.join();
}

TEST_F(Loopback, SendPollGives6WhenNotWritable) {
  Connect();
  // Fill the send path (the server never reads) without blocking in send.
  ASSERT_EQ(dl::SetSocketBlocking(client_, false), 1);
  std::string chunk(64 * 1024, 'x');
  auto fill = [&] {
    int result = 0;
    for (int i = 0; i < 100000; ++i) {
      result = dl::SendWithTimeout(client_, -1, static_cast<int32_t>(chunk.size()), chunk.data());
      if (result <= 0) break;
    }
    return result;
  };
  EXPECT_EQ(fill(), dl::kErrSendTimeout);
  // A bounded wait runs out the same way. The peer's receive buffer may still
  // grow for a while and open room again, so fill once more until it stays full.
  int bounded = 0;
  for (int round = 0; round < 50 && bounded != dl::kErrSendTimeout; ++round) {
    ASSERT_EQ(fill(), dl::kErrSendTimeout);
    bounded = dl::SendWithTimeout(client_, 30, static_cast<int32_t>(chunk.size()), chunk.data());
  }
  EXPECT_EQ(bounded, dl::kErrSendTimeout);
  EXPECT_EQ(dl::SetSocketBlocking(client_, true), 1);
}

TEST_F(Loopback, AcceptTakesOnlyTheAllowedPeer) {
  client_ = dl::OpenSocket();
  ASSERT_EQ(dl::ConnectWithTimeout(client_, kLoopback, port_, kLong, nullptr, 1), 0);
  // a connection from anywhere but the allowed address is closed at once
  EXPECT_EQ(dl::AcceptFrom(listener_, "10.9.8.7", 100, nullptr, 1), nullptr);
  int n = Receive(10, 10, kLong);
  EXPECT_TRUE(n == dl::kErrPeerClosed || n == -10054) << n;

  // a raised stop flag ends the wait
  std::atomic<int32_t> stop{1};
  EXPECT_EQ(dl::AcceptFrom(listener_, kLoopback, kLong, &stop, 1), nullptr);
}

TEST(Connect, RefusedGivesTheMappedErrorAtOnce) {
  // a port that was just free: nothing listens there
  dl::Socket* probe = dl::OpenSocket();
  ASSERT_EQ(dl::BindAndListen(probe, 1), 0);
  uint16_t port = static_cast<uint16_t>(dl::SocketLocalPort(probe));
  dl::CloseSocket(probe);

  dl::Socket* socket = dl::OpenSocket();
  // refused has no engine number of its own; the point is that the time-out
  // (-11, after 20 s) is not what comes back
  EXPECT_EQ(dl::ConnectWithTimeout(socket, kLoopback, port, kLong, nullptr, 1),
            dl::MapSocketError(10061));
  dl::CloseSocket(socket);
}

TEST(Connect, BadAddressText) {
  dl::Socket* socket = dl::OpenSocket();
  EXPECT_EQ(dl::ConnectWithTimeout(socket, "1.2.3", 80, 100, nullptr, 1), -10022);
  dl::CloseSocket(socket);
}

TEST(Connect, TimeOutAndStopWhileTheServerDoesNotAnswer) {
  // A listener whose accept queue is full drops further handshakes, so a
  // connect to it stays pending.
  dl::Socket* listener = dl::OpenSocket();
  ASSERT_EQ(dl::BindAndListen(listener, 1), 0);
  uint16_t port = static_cast<uint16_t>(dl::SocketLocalPort(listener));
  std::vector<dl::Socket*> fillers;
  bool pending = false;
  for (int i = 0; i < 32 && !pending; ++i) {
    dl::Socket* s = dl::OpenSocket();
    fillers.push_back(s);
    pending = dl::ConnectWithTimeout(s, kLoopback, port, 100, nullptr, 1) == dl::kErrConnectTimeout;
  }
  if (pending) {
    dl::Socket* late = dl::OpenSocket();
    EXPECT_EQ(dl::ConnectWithTimeout(late, kLoopback, port, 50, nullptr, 1),
              dl::kErrConnectTimeout);
    dl::CloseSocket(late);

    std::atomic<int32_t> stop{0};
    std::thread stopper([&] {
      platform::SleepMs(30);
      stop = 1;
    });
    late = dl::OpenSocket();
    EXPECT_EQ(dl::ConnectWithTimeout(late, kLoopback, port, kLong, &stop, 1), dl::kErrStopped);
    stopper.join();
    dl::CloseSocket(late);
  }
  for (dl::Socket* s : fillers) dl::CloseSocket(s);
  dl::CloseSocket(listener);
  if (!pending) GTEST_SKIP() << "loopback accepted every connect; no pending connect to time out";
}

TEST(ReportSocketError, TextsByCode) {
  struct Case {
    int code;
    const char* text;
  } const cases[] = {
      {dl::kErrPeerClosed, "有错误发生"},
      {dl::kErrStreamRead, "读MMS数据错误"},
      {dl::kErrReceiveTimeout, "接收数据超时"},
      {dl::kErrNotReady, "FD_ISSET 找不到需要的SOCK"},
      {dl::kErrSendTimeout, "等待接收或发送数据超时"},
      {dl::kErrWaitFailed, "等待接收或发送数据错误"},
      {dl::kErrNoBuffer, "空指针错误"},
      {dl::kErrNoReceivePath, "设置或获得SOCK状态出错"},
      {-10054, "远程主机强迫关闭了一个现有的连接。"},
      {-10060, "由于连接方在一段时间后没有正确答复或连接的主机没有反应，连接尝试失败。"},
      {-10056, "未知错误"},
      {dl::kErrConnectTimeout, "未知错误"},
      {dl::kErrStopped, "未知错误"},
      {dl::kErrUnknownSocket, "未知错误"},
      {0, "未知错误"},
      {7, "未知错误"},
  };
  // A task whose loop accepts commands, so the reports stay in its queue.
  dl::DownloadTask task;
  task.running = 1;
  dl::Connection connection;
  connection.task = &task;
  for (const Case& c : cases) {
    dl::ReportSocketError(&connection, c.code);
    dl::TaskCommand command = dl::TakeCommand(&task);
    ASSERT_EQ(command.code, dl::CmdStatusMessage) << c.code;
    auto* message = reinterpret_cast<dl::StatusMessage*>(command.p);
    EXPECT_EQ(message->kind, dl::kStatusError);
    EXPECT_EQ(message->text, c.text) << c.code;
    delete message;
  }
}

TEST(ResolveHostName, DottedAndLocalNames) {
  std::string dotted;
  ASSERT_TRUE(dl::ResolveHostName("127.0.0.1", dotted));
  EXPECT_EQ(dotted, "127.0.0.1");
  ASSERT_TRUE(dl::ResolveHostName("localhost", dotted));
  EXPECT_EQ(dotted.rfind("127.", 0), 0u) << dotted;
  EXPECT_EQ(dl::IsDottedQuad(dotted), 1);
}

}  // namespace
