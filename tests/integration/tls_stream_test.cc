// The TLS stream under the connection layer's receive, against a TLS server
// of the test itself (OpenSSL) on a loopback connection that it keeps open:
// bytes the session holds decrypted are read before any wait, and a stop or a
// cut-off reaches a connection waiting inside the handshake or a read.
#include "download/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "download/connection.h"
#include "download/socket_layer.h"
#include "download/task.h"
#include "platform/tls.h"
#include "tests/support/test_util.h"
#include "tests/support/tls_fixture.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int32_t kLong = 20000;

class TlsStream : public ::testing::Test {
 protected:
  // Made once: the openssl commands take a second.
  static void SetUpTestSuite() { certs_ = new httptest::TestCertificates; }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    listener_ = dl::OpenSocket();
    ASSERT_NE(listener_, nullptr);
    ASSERT_EQ(dl::BindAndListen(listener_, 8), 0);
    port_ = static_cast<uint16_t>(dl::SocketLocalPort(listener_));
    client_ = dl::OpenSocket();
    ASSERT_NE(client_, nullptr);
    ASSERT_EQ(dl::ConnectWithTimeout(client_, kLoopback, port_, kLong, nullptr, 1), 0);
    server_ = dl::AcceptFrom(listener_, kLoopback, kLong, nullptr, 1);
    ASSERT_NE(server_, nullptr);
    platform::TlsFailure failure;
    trust_ = platform::CreateTlsTrust(certs_->Ca(), &failure);
    ASSERT_TRUE(trust_) << failure.reason;
  }

  void TearDown() override {
    release_ = true;
    if (serverThread_.joinable()) serverThread_.join();
    dl::CloseSocket(client_);
    dl::CloseSocket(server_);
    dl::CloseSocket(listener_);
  }

  // The server side: the handshake, then `payload` in one record, then the
  // connection stays open until the test ends.
  void Serve(std::string payload) {
    serverThread_ = std::thread([this, payload] {
      SSL_CTX* context = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(context, certs_->File("good.pem").c_str());
      SSL_CTX_use_PrivateKey_file(context, certs_->File("good.key").c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, server_->handle.load());
      if (SSL_accept(ssl) == 1 && !payload.empty()) {
        SSL_write(ssl, payload.data(), static_cast<int>(payload.size()));
      }
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      SSL_free(ssl);
      SSL_CTX_free(context);
    });
  }

  int Handshake(dl::Connection* connection = nullptr, int32_t timeoutMs = kLong) {
    return dl::StartTls(client_, *trust_, kLoopback, port_, timeoutMs, connection, &info_);
  }

  static httptest::TestCertificates* certs_;
  dl::Socket* listener_ = nullptr;
  dl::Socket* client_ = nullptr;
  dl::Socket* server_ = nullptr;
  uint16_t port_ = 0;
  std::shared_ptr<platform::TlsTrust> trust_;
  dl::TlsStartInfo info_;
  std::thread serverThread_;
  std::atomic<bool> release_{false};
};

// One record of 10000 bytes read 1000 at a time: after the first read the
// rest waits inside the session while the descriptor has nothing, so a wait
// on the descriptor would run out of time.
TEST_F(TlsStream, BytesHeldDecryptedAreReadBeforeAnyWait) {
  std::string payload = testing_support::PatternBytes(10000, 1);
  Serve(payload);
  ASSERT_EQ(Handshake(), dl::kTlsReady) << info_.reason;
  std::string got;
  char buffer[1000];
  for (int i = 0; i < 10; ++i) {
    int32_t soFar = 0;
    int rc =
        dl::ReceiveWithTimeout(client_, nullptr, 1000, 1000, 300, buffer, nullptr, false, &soFar);
    ASSERT_EQ(rc, 1000) << "read " << i;
    got.append(buffer, 1000);
  }
  EXPECT_TRUE(got == payload);
  // Nothing more is held: the next receive waits and runs out of time.
  int32_t soFar = 0;
  EXPECT_EQ(dl::ReceiveWithTimeout(client_, nullptr, 10, 10, 100, buffer, nullptr, false, &soFar),
            dl::kErrReceiveTimeout);
}

// A connection asked to stop, and one whose socket the task thread shuts
// down, leave a TLS read that is waiting for bytes.
TEST_F(TlsStream, AStopOrACutOffEndsAWaitingRead) {
  Serve("");
  ASSERT_EQ(Handshake(), dl::kTlsReady) << info_.reason;
  dl::DownloadTask task;
  dl::Connection connection;
  connection.task = &task;
  connection.runState = dl::kRunRunning;
  char buffer[16];
  for (bool cutOff : {false, true}) {
    SCOPED_TRACE(cutOff ? "cut off" : "asked to stop");
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (cutOff) {
        dl::ShutdownSocket(client_);
      } else {
        connection.runState = dl::kRunAskedToStop;
      }
    });
    auto started = std::chrono::steady_clock::now();
    int32_t soFar = 0;
    int rc = dl::ReceiveWithTimeout(client_, cutOff ? nullptr : &connection, 16, 16, kLong, buffer,
                                    nullptr, false, &soFar);
    other.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (cutOff) {
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, 0);
    }
  }
}

// A server that never answers the handshake: the handshake gives up when the
// connection is asked to stop, and after its time-out as a network failure,
// which the open steps retry.
TEST_F(TlsStream, AHandshakeWithoutAnswerEndsOnStopOrTimeOut) {
  dl::DownloadTask task;
  dl::Connection connection;
  connection.task = &task;
  connection.runState = dl::kRunAskedToStop;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Handshake(&connection), dl::kTlsRetry);
  EXPECT_TRUE(info_.stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  EXPECT_EQ(Handshake(nullptr, 200), dl::kTlsRetry);
  EXPECT_FALSE(info_.stopped);
  EXPECT_NE(info_.reason.find("timed out"), std::string::npos) << info_.reason;
  EXPECT_EQ(client_->layer, nullptr);
}

httptest::TestCertificates* TlsStream::certs_ = nullptr;

}  // namespace
