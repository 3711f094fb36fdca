// Reading FTP replies off a loopback control connection whose other end the
// test writes by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/ftp.h"
#include "download/task.h"

namespace dl {
namespace {

// Replies are read a byte at a time, which is slow under Wine on a loaded
// machine: the time-out of every read that should succeed, or fail at a bound
// in lines or bytes, is kept far from what the reads take (the time bound
// has a test of its own).
constexpr int32_t kReplyTimeOut = 30000;

class ControlLine : public ::testing::Test {
 protected:
  void SetUp() override {
    task_.running.store(1);
    Socket* listener = OpenSocket();
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(BindAndListen(listener, 1), 0);
    int port = SocketLocalPort(listener);
    client_ = OpenSocket();
    ASSERT_EQ(ConnectWithTimeout(client_, "127.0.0.1", static_cast<uint16_t>(port), 2000,
                                 &task_.stopFlag, 1),
              0);
    server_ = AcceptFrom(listener, "127.0.0.1", 2000, &task_.stopFlag, 1);
    CloseSocket(listener);
    ASSERT_NE(server_, nullptr);
    connection_.task = &task_;
    connection_.runState.store(kRunRunning);
    ReplaceConnectionSocket(&connection_, SocketSlot::kControl, client_);
  }
  void TearDown() override {
    // Closes client_.
    ReplaceConnectionSocket(&connection_, SocketSlot::kControl, nullptr);
    CloseSocket(server_);
    TakeMessages();
  }

  void Send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      int n = SendWithTimeout(server_, 2000, static_cast<int32_t>(text.size() - sent),
                              text.data() + sent);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }

  std::vector<std::string> TakeMessages() {
    std::vector<std::string> texts;
    for (TaskCommand c = TakeCommand(&task_); c.code != 0; c = TakeCommand(&task_)) {
      if (c.code != CmdStatusMessage) continue;
      auto* message = reinterpret_cast<StatusMessage*>(c.p);
      texts.push_back(message->text);
      delete message;
    }
    return texts;
  }

  DownloadTask task_;
  Connection connection_;
  Socket* client_ = nullptr;
  Socket* server_ = nullptr;
};

TEST_F(ControlLine, SingleAndMultiLineReplies) {
  struct Case {
    std::string wire;
    int code;
    std::string reply;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"220 ready\r\n", 220, "220 ready\r\n", {"220 ready"}},
      {"220-one\r\n220-two\r\n220 three\r\n",
       220,
       "220 three\r\n",
       {"220-one", "220-two", "220 three"}},
      // Free text and lines whose fourth character is not a space are skipped.
      {"hello there\r\n2300 no\r\n 230 indented\r\n230 ok\r\n",
       230,
       "230 ok\r\n",
       {"hello there", "2300 no", " 230 indented", "230 ok"}},
      {"150 \r\n", 150, "150 \r\n", {"150 "}},
  };
  for (const Case& c : cases) {
    Send(c.wire);
    std::string reply;
    EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut), c.code) << c.wire;
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(TakeMessages(), c.reported);
  }
}

TEST_F(ControlLine, ReadsNoFurtherThanTheReply) {
  Send("331 first\r\n230 second\r\n");
  std::string reply;
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut), 331);
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut), 230);
}

TEST_F(ControlLine, ALongFinalLineIsReadWholeAndCutToTheCapacity) {
  std::string line = "213 " + std::string(9000, 'x') + "\r\n";
  Send(line + "200 next\r\n");
  std::string reply;
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut), 213);
  EXPECT_EQ(reply, line.substr(0, kFtpShortReply - 1));
  // The line came in two pieces of at most 5119 bytes, both reported.
  std::vector<std::string> reported = TakeMessages();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].size(), 5119u);
  // And the next reply is still in step.
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpLongReply, kReplyTimeOut), 200);
  EXPECT_EQ(reply, "200 next\r\n");
}

TEST_F(ControlLine, AClosedOrSilentPeerGivesNoReply) {
  Send("220-half a reply\r\n");
  CloseSocket(server_);
  server_ = nullptr;
  std::string reply = "stale";
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut), 0);
  EXPECT_EQ(reply, "");
  std::vector<std::string> reported = TakeMessages();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back(), "获得返回命令失败");
}

TEST_F(ControlLine, ReceiveTimeOutIsReported) {
  std::string reply;
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, 50), 0);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"接收数据超时", "获得返回命令失败"}));
}

// A reply that never ends fails once it runs past its bounds in lines, in
// bytes or in time, though every byte comes in time.
TEST_F(ControlLine, AReplyThatNeverEndsFailsAtItsBounds) {
  std::string reply;
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "220-still welcoming\r\n";
  Send(lines);
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut), 0);
  std::vector<std::string> reported = TakeMessages();
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported[reported.size() - 2], "返回信息过长");
  EXPECT_LT(reported.size(), 300u);

  Send(std::string(20000, 'x'));
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut), 0);
  reported = TakeMessages();
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported[reported.size() - 2], "返回信息过长");
}

TEST_F(ControlLine, AReplyTrickledByteByByteFailsAfterOneTimeOut) {
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      Send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string reply;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, 300), 0);
  auto took = std::chrono::steady_clock::now() - started;
  done.store(true);
  trickle.join();
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(TakeMessages().back(), "获得返回命令失败");
}

TEST_F(ControlLine, TheSecretIsMaskedInReportedLines) {
  Send("530-no user bob with hunter2\r\n530 hunter2hunter2 refused\r\n");
  std::string reply;
  EXPECT_EQ(FtpReadReply(&connection_, reply, kFtpShortReply, kReplyTimeOut, "hunter2"), 530);
  EXPECT_EQ(TakeMessages(),
            (std::vector<std::string>{"530-no user bob with ******", "530 ************ refused"}));
}

TEST_F(ControlLine, CommandSendsCrLfAndReadsTheReply) {
  Send("200 fine\r\n");
  std::string reply;
  EXPECT_EQ(FtpCommand(&connection_, "TYPE I", reply, kFtpLongReply, kReplyTimeOut), 200);
  char sent[16] = {};
  int32_t budget = 1;
  int n = ReceiveWithTimeout(server_, nullptr, 8, 8, 2000, sent, &budget, false, nullptr);
  EXPECT_EQ(std::string(sent, n > 0 ? n : 0), "TYPE I\r\n");
}

}  // namespace
}  // namespace dl
