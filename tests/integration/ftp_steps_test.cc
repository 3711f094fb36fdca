// The FTP open and end steps on their own, without the worker: one
// connection record driven from the test thread against the scripted server
// and against vsftpd and pyftpdlib. The status texts are taken straight off
// the task's queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/ftp.h"
#include "download/task.h"
#include "platform/clock.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/test_util.h"

namespace dl {
namespace {

using ftptest::FtpKind;
using ftptest::FtpServer;
using ftptest::FtpServerOptions;

constexpr int32_t kFileSize = 300000;

struct Message {
  int32_t kind;
  std::string text;
};

// A task that accepts commands but has no loop: the test drains the queue.
class Steps {
 public:
  explicit Steps(const std::string& address, int32_t connections = 1, int32_t mode = 1,
                 const char* user = nullptr, const char* password = nullptr) {
    address_ = address;
    task_.running.store(1);
    task_.protocol = kProtoFtp;
    task_.connectTimeout = 5000;
    task_.receiveTimeout = 5000;
    task_.sendTimeout = 5000;
    task_.connectionCount = connections;
    TaskParam param = TaskParamDefaults();
    param.Address = address_.c_str();
    param.UserName = user;
    param.Password = password;
    param.TransferMode = mode;
    FtpPrepareTask(&task_, param, ParseUrl(address_.c_str()));
  }
  ~Steps() {
    for (Connection* connection : connections_) {
      FtpEndConnection(&task_, connection, true);
      delete connection;
    }
    Drain();
  }

  DownloadTask& task() { return task_; }

  Connection* NewConnection() {
    auto* connection = new Connection;
    connection->task = &task_;
    connection->runState.store(kRunRunning);
    connection->threadId.store(platform::CurrentThreadId());
    connections_.push_back(connection);
    return connection;
  }

  // Reads from the connection's data socket until `count` bytes or the end.
  std::string Read(Connection* connection, int32_t count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    int32_t got = 0;
    while (got < count) {
      int32_t partial = 0;
      int n = ReceiveWithTimeout(DataSocket(connection), connection, count - got, 65536, 5000,
                                 bytes.data() + got, nullptr, false, &partial);
      if (n <= 0) {
        got += partial;
        break;
      }
      got += n;
    }
    bytes.resize(static_cast<size_t>(got));
    return bytes;
  }

  const std::vector<Message>& Messages() {
    Drain();
    return messages_;
  }
  bool Said(const std::string& text, int32_t kind) {
    for (const Message& m : Messages()) {
      if (m.text == text && m.kind == kind) return true;
    }
    return false;
  }
  // Position of the first message with this text, or -1.
  int IndexOf(const std::string& text) {
    const std::vector<Message>& all = Messages();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }
  std::string Transcript() {
    std::string text;
    for (const Message& m : Messages()) text += "[" + std::to_string(m.kind) + "] " + m.text + "\n";
    return text;
  }

 private:
  void Drain() {
    for (TaskCommand command = TakeCommand(&task_); command.code != 0;
         command = TakeCommand(&task_)) {
      if (command.code != CmdStatusMessage) continue;
      auto* message = reinterpret_cast<StatusMessage*>(command.p);
      messages_.push_back({message->kind, message->text});
      delete message;
    }
  }

  std::string address_;
  DownloadTask task_;
  std::vector<Connection*> connections_;
  std::vector<Message> messages_;
};

class FtpSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.Folder("root");
    folder_.Folder("root/pub");
    bytes_ = testing_support::PatternBytes(kFileSize, 7);
    testing_support::WriteFile(root_ + "/pub/file.bin", bytes_);
    testing_support::WriteFile(root_ + "/top.zip", bytes_.substr(0, 5000));
  }

  std::unique_ptr<FtpServer> Start(FtpKind kind, FtpServerOptions options = {}) {
    auto server = std::make_unique<FtpServer>(kind, root_, std::move(options));
    EXPECT_TRUE(server->ok()) << server->error();
    return server;
  }

  testing_support::TempDir folder_;
  std::string root_;
  std::string bytes_;
};

TEST_F(FtpSteps, FirstAndSegmentOpenAgainstEveryServer) {
  for (FtpKind kind : {FtpKind::kScripted, FtpKind::kVsftpd, FtpKind::kPyftpdlib}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto server = Start(kind);
    if (!server->ok()) continue;
    Steps steps(server->Url("/pub/file.bin"), 4);
    Connection* first = steps.NewConnection();
    int32_t further = -1;
    ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 3, &further), OpenResult::kReady)
        << steps.Transcript();
    EXPECT_EQ(further, 3);
    EXPECT_EQ(steps.task().ftp.remoteSize, kFileSize);
    EXPECT_EQ(steps.task().totalSize.load(), kFileSize);
    EXPECT_EQ(steps.task().ftp.restartSupported, 1);
    EXPECT_EQ(steps.task().segments.Count(), 4);
    EXPECT_EQ(first->segmentIndex, 0);
    EXPECT_EQ(steps.task().segments.At(0).owner, first);
    EXPECT_EQ(steps.Read(first, 1000), bytes_.substr(0, 1000));

    // Binary type first, so that servers that refuse SIZE and REST in ASCII
    // mode still answer; sent once.
    int type = steps.IndexOf("TYPE I");
    EXPECT_GE(type, 0);
    EXPECT_LT(type, steps.IndexOf("REST 100"));
    EXPECT_LT(steps.IndexOf("REST 100"), steps.IndexOf("CWD /pub/"));
    EXPECT_TRUE(steps.Said("SIZE file.bin", kStatusReply));
    EXPECT_TRUE(steps.Said("RETR /pub/file.bin", kStatusCommand));
    EXPECT_TRUE(steps.Said("站点支持断点续传", kStatusError));
    int types = 0;
    for (const Message& m : steps.Messages()) types += m.text.rfind("TYPE ", 0) == 0;
    EXPECT_EQ(types, 1);

    // A later connection restarts at the segment's start plus what is done.
    steps.task().segments.AddDone(2, 1234);
    Segment segment = steps.task().segments.At(2);
    Connection* later = steps.NewConnection();
    later->segmentIndex = 2;
    ASSERT_EQ(FtpOpenSegment(&steps.task(), later), OpenResult::kReady) << steps.Transcript();
    std::string offset = std::to_string(segment.start + 1234);
    EXPECT_TRUE(steps.Said("REST " + offset, kStatusCommand));
    EXPECT_EQ(steps.Read(later, 5000), bytes_.substr(segment.start + 1234, 5000));
  }
}

TEST_F(FtpSteps, UserAndPasswordFromTheAddressNeverReported) {
  const std::string secret = "s3cr:t-pw";
  for (FtpKind kind : {FtpKind::kScripted, FtpKind::kPyftpdlib}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto server = Start(kind, ftptest::WithUser("bob", secret));
    if (!server->ok()) continue;
    std::string url =
        "ftp://bob:" + secret + "@127.0.0.1:" + std::to_string(server->port()) + "/pub/file.bin";
    Steps steps(url, 1, 1, "other", "wrong");
    EXPECT_EQ(steps.task().ftp.host, "127.0.0.1");
    Connection* first = steps.NewConnection();
    int32_t further = -1;
    ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kReady)
        << steps.Transcript();
    EXPECT_EQ(further, 0);
    EXPECT_TRUE(steps.Said("USER bob", kStatusCommand));
    EXPECT_TRUE(steps.Said("PASS ******", kStatusCommand));
    EXPECT_TRUE(steps.Said("登录成功", kStatusReply));
    for (const Message& m : steps.Messages()) {
      EXPECT_EQ(m.text.find(secret), std::string::npos) << m.text;
    }
  }
}

TEST_F(FtpSteps, WrongPasswordIsALoginFailure) {
  auto server = Start(FtpKind::kPyftpdlib, ftptest::WithUser("bob", "right"));
  ASSERT_TRUE(server->ok());
  Steps steps(server->Url("/pub/file.bin"), 1, 1, "bob", "wrong");
  Connection* first = steps.NewConnection();
  int32_t further = 0;
  EXPECT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kRetry);
  EXPECT_TRUE(steps.Said("出现错误", kStatusError));
  EXPECT_TRUE(steps.Said("登录失败", kStatusError));
  for (const Message& m : steps.Messages()) EXPECT_EQ(m.text.find("wrong"), std::string::npos);
}

TEST_F(FtpSteps, ScriptedLoginVariants) {
  {
    auto server = Start(FtpKind::kScripted, ftptest::WithFaults({"user230", "multiline-welcome"}));
    Steps steps(server->Url("/top.zip"));
    int32_t further = 0;
    ASSERT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 0, &further), OpenResult::kReady)
        << steps.Transcript();
    EXPECT_EQ(steps.IndexOf("PASS ******"), -1);
    EXPECT_EQ(server->Log().find("PASS"), std::string::npos);
    // Every line of the welcome is reported; the three count as one reply.
    EXPECT_TRUE(steps.Said("220-Welcome to the scripted server", kStatusReply));
    EXPECT_TRUE(steps.Said("220-It speaks in several lines", kStatusReply));
    EXPECT_TRUE(steps.Said("220 Ready", kStatusReply));
    EXPECT_EQ(steps.IndexOf("无法得到欢迎消息"), -1);
  }
}

TEST_F(FtpSteps, NoRestartSupportMeansOneSegment) {
  for (const char* fault : {"rest-no-word", "no-rest"}) {
    SCOPED_TRACE(fault);
    auto server = Start(FtpKind::kScripted, ftptest::WithFaults({fault}));
    Steps steps(server->Url("/pub/file.bin"), 4);
    int32_t further = -1;
    ASSERT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 3, &further), OpenResult::kReady);
    EXPECT_EQ(further, 0);
    EXPECT_EQ(steps.task().segments.Count(), 1);
    EXPECT_EQ(steps.task().ftp.restartSupported, 0);
    EXPECT_TRUE(steps.Said("站点不支持断点续传", kStatusError));
    // A 350 without the word still set the marker, which is put back.
    EXPECT_EQ(steps.IndexOf("REST 0") >= 0, std::string(fault) == "rest-no-word");
    // A later connection takes no part.
    Connection* later = steps.NewConnection();
    EXPECT_EQ(FtpOpenSegment(&steps.task(), later), OpenResult::kFailed);
    EXPECT_TRUE(steps.Said("该站点不支持断点续传", kStatusError));
  }
}

TEST_F(FtpSteps, UnknownSizeFailsForGood) {
  struct Case {
    std::vector<std::string> faults;
    const char* path;
    bool missingText;
  };
  const Case cases[] = {
      {{"size-refused"}, "/pub/file.bin", false},
      {{}, "/pub/missing.bin", true},
      {{}, "/nodir/file.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto server = Start(FtpKind::kScripted, ftptest::WithFaults(c.faults));
    Steps steps(server->Url(c.path));
    int32_t further = 0;
    EXPECT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 0, &further), OpenResult::kFailed);
    EXPECT_EQ(steps.Said("文件不存在", kStatusError), c.missingText);
    EXPECT_EQ(server->Log().find("RETR"), std::string::npos);
  }
}

TEST_F(FtpSteps, FileUnderTheRootChangesToSlash) {
  auto server = Start(FtpKind::kScripted);
  Steps steps(server->Url("/top.zip"));
  Connection* first = steps.NewConnection();
  int32_t further = 0;
  ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kReady);
  EXPECT_TRUE(steps.Said("CWD /", kStatusCommand));
  EXPECT_TRUE(steps.Said("SIZE top.zip", kStatusReply));
  EXPECT_TRUE(steps.Said("RETR /top.zip", kStatusCommand));
  EXPECT_EQ(steps.Read(first, 5000), bytes_.substr(0, 5000));
}

TEST_F(FtpSteps, RefusedRetrievalIsRetryable) {
  auto server = Start(FtpKind::kScripted, ftptest::WithFaults({"retr-refuse=1"}));
  Steps steps(server->Url("/pub/file.bin"));
  Connection* first = steps.NewConnection();
  int32_t further = 0;
  EXPECT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kRetry);
  EXPECT_TRUE(steps.Said("数据传送失败", kStatusError));
  ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kReady)
      << steps.Transcript();
  EXPECT_EQ(steps.Read(first, kFileSize), bytes_);
}

TEST_F(FtpSteps, PassiveGoesToTheControlPeerWhateverTheReplyNames) {
  auto server = Start(FtpKind::kScripted, ftptest::WithFaults({"pasv-elsewhere"}));
  Steps steps(server->Url("/pub/file.bin"));
  Connection* first = steps.NewConnection();
  int32_t further = 0;
  ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kReady)
      << steps.Transcript();
  EXPECT_EQ(steps.task().ftp.dataMode, 1);
  EXPECT_EQ(steps.Read(first, 4096), bytes_.substr(0, 4096));
  EXPECT_NE(server->Log().find("DATA passive from 127.0.0.1"), std::string::npos);
  EXPECT_EQ(server->Log().find("PORT"), std::string::npos);
}

TEST_F(FtpSteps, UnusablePassiveSwitchesTheTaskToActive) {
  for (const char* fault : {"pasv-refused", "pasv-garbage"}) {
    SCOPED_TRACE(fault);
    auto server = Start(FtpKind::kScripted, ftptest::WithFaults({fault}));
    Steps steps(server->Url("/pub/file.bin"), 2);
    Connection* first = steps.NewConnection();
    int32_t further = 0;
    ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 1, &further), OpenResult::kReady)
        << steps.Transcript();
    EXPECT_TRUE(steps.Said("设置数据通道错误", kStatusError));
    EXPECT_TRUE(steps.Said("尝试主动模式连接", kStatusError));
    EXPECT_EQ(steps.task().ftp.dataMode, 2);
    EXPECT_EQ(steps.Read(first, 2000), bytes_.substr(0, 2000));

    // The next connection goes straight to PORT.
    Connection* later = steps.NewConnection();
    later->segmentIndex = 1;
    ASSERT_EQ(FtpOpenSegment(&steps.task(), later), OpenResult::kReady) << steps.Transcript();
    Segment segment = steps.task().segments.At(1);
    EXPECT_EQ(steps.Read(later, 2000), bytes_.substr(segment.start, 2000));
    std::string log = server->Log();
    EXPECT_EQ(log.find("2 PASV"), std::string::npos) << log;
    EXPECT_NE(log.find("2 PORT 127,0,0,1,"), std::string::npos) << log;
  }
}

TEST_F(FtpSteps, ActiveDataOnlyFromTheServersAddress) {
  auto server =
      Start(FtpKind::kScripted, ftptest::WithFaults({"pasv-refused", "port-from=127.0.0.2"}));
  Steps steps(server->Url("/pub/file.bin"));
  steps.task().connectTimeout = 300;
  int32_t further = 0;
  EXPECT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 0, &further), OpenResult::kRetry);
  EXPECT_TRUE(steps.Said("数据通道连接失败", kStatusError)) << steps.Transcript();
}

TEST_F(FtpSteps, ActiveModeAgainstVsftpdWithoutPassive) {
  auto server = Start(FtpKind::kVsftpd, ftptest::WithoutPassive());
  ASSERT_TRUE(server->ok());
  Steps steps(server->Url("/pub/file.bin"));
  Connection* first = steps.NewConnection();
  int32_t further = 0;
  ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kReady)
      << steps.Transcript();
  EXPECT_EQ(steps.task().ftp.dataMode, 2);
  EXPECT_EQ(steps.Read(first, kFileSize), bytes_);
  FtpEndConnection(&steps.task(), first, false);
  EXPECT_TRUE(steps.Said("226 Transfer complete.", kStatusReply)) << steps.Transcript();
}

TEST_F(FtpSteps, EndStepReportsTheFinalReplyUnlessFailed) {
  auto server = Start(FtpKind::kScripted);
  Steps steps(server->Url("/pub/file.bin"));
  Connection* first = steps.NewConnection();
  int32_t further = 0;
  ASSERT_EQ(FtpOpenFirst(&steps.task(), first, 0, &further), OpenResult::kReady);
  EXPECT_EQ(steps.Read(first, kFileSize), bytes_);
  FtpEndConnection(&steps.task(), first, false);
  EXPECT_TRUE(steps.Said("226 Transfer complete", kStatusReply)) << steps.Transcript();
  EXPECT_EQ(ControlSocket(first), nullptr);
  EXPECT_EQ(DataSocket(first), nullptr);

  Connection* failed = steps.NewConnection();
  ASSERT_EQ(FtpOpenFirst(&steps.task(), failed, 0, &further), OpenResult::kReady);
  size_t before = steps.Messages().size();
  FtpEndConnection(&steps.task(), failed, true);
  EXPECT_EQ(steps.Messages().size(), before);
}

TEST_F(FtpSteps, PathsThatCannotBeSentFailForGoodBeforeConnecting) {
  auto server = Start(FtpKind::kScripted);
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {"/" + std::string(1017, 'a'), "文件路径过长"},
      {"/" + std::string(3000, 'a'), "文件路径过长"},
      {"/pub/file.bin%0D%0ADELE%20x", "文件路径含有非法字符"},
  };
  for (const Case& c : cases) {
    Steps steps(server->Url(c.path));
    int32_t further = 0;
    EXPECT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 0, &further), OpenResult::kFailed);
    EXPECT_TRUE(steps.Said(c.text, kStatusError)) << steps.Transcript();
    EXPECT_EQ(steps.IndexOf("连接成功, 等待欢迎消息"), -1);
  }
  EXPECT_EQ(server->Log(), "");
}

TEST_F(FtpSteps, CredentialsThatCannotBeSentFailForGood) {
  auto server = Start(FtpKind::kScripted);
  struct Case {
    std::string user;
    std::string password;
    const char* text;
  };
  const Case cases[] = {
      {"bob\r\nDELE x", "pw", "用户名或密码含有非法字符"},
      {"bob", "pw\nSITE x", "用户名或密码含有非法字符"},
      {std::string(251, 'u'), "pw", "用户名或密码过长"},
      {"bob", std::string(251, 'p'), "用户名或密码过长"},
  };
  for (const Case& c : cases) {
    Steps steps(server->Url("/pub/file.bin"), 1, 1, c.user.c_str(), c.password.c_str());
    int32_t further = 0;
    EXPECT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 0, &further), OpenResult::kFailed);
    EXPECT_TRUE(steps.Said(c.text, kStatusError)) << steps.Transcript();
  }
  EXPECT_EQ(server->Log(), "");
}

TEST_F(FtpSteps, ConnectFailureIsRetryable) {
  std::string address;
  uint16_t port = 0;
  {
    auto server = Start(FtpKind::kScripted);
    port = server->port();
  }
  Steps steps("ftp://127.0.0.1:" + std::to_string(port) + "/pub/file.bin");
  int32_t further = 0;
  EXPECT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 0, &further), OpenResult::kRetry);
  std::string where = "[127.0.0.1:" + std::to_string(port) + "]";
  EXPECT_TRUE(steps.Said("正在连接 " + where, kStatusProgress));
  EXPECT_TRUE(steps.Said("连接 " + where + "失败", kStatusError)) << steps.Transcript();
}

TEST_F(FtpSteps, TransferTypeFollowsTheMode) {
  auto server = Start(FtpKind::kScripted);
  struct Case {
    int32_t mode;
    const char* path;
    const char* sent;
  };
  const Case cases[] = {
      {1, "/pub/file.bin", "TYPE I"},
      {2, "/top.zip", "TYPE A"},
      {3, "/top.zip", "TYPE I"},
      {3, "/pub/file.bin", "TYPE A"},
  };
  for (const Case& c : cases) {
    Steps steps(server->Url(c.path), 1, c.mode);
    if (c.mode == 3) {
      // The default extensions of the download command.
      TaskParam param = TaskParamDefaults();
      std::string address = server->Url(c.path);
      param.Address = address.c_str();
      param.TransferMode = 3;
      param.BinaryExtensions = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";
      FtpPrepareTask(&steps.task(), param, ParseUrl(address.c_str()));
    }
    int32_t further = 0;
    ASSERT_EQ(FtpOpenFirst(&steps.task(), steps.NewConnection(), 0, &further), OpenResult::kReady);
    EXPECT_TRUE(steps.Said(c.sent, kStatusReply)) << c.mode << " " << c.path;
  }
}

}  // namespace
}  // namespace dl
