// Whole FTP downloads through the engine's public operations and its real
// connection worker, against vsftpd, pyftpdlib and the scripted server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "download/engine.h"
#include "download/task.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/test_util.h"

namespace dl {
namespace {

using ftptest::FtpKind;
using ftptest::FtpServer;

// Drives the download engine inside the test process and checks the saved file, the events and the
// messages it reports. The callbacks write into the record that g_record points to; SetUp aims it
// at the fixture's record_, and TearDown clears it after waiting for the task threads. Run starts
// a task and sleeps on the record's condition variable until OnEvent sees TaskFinished. A test
// that starts another task on the same fixture first waits for the old threads and calls Reset,
// because a finished flag left over would make Run return at once.
struct Message {
  int32_t kind;
  std::string text;
};

// What one task told its callbacks. The callbacks carry no user pointer, so
// the running test's record is a global; tests in one program run one after
// the other.
struct Record {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Message> messages;
  std::vector<int32_t> events;
  bool finished = false;
  // Starting at -1 keeps "nothing reported yet" apart from the 0 that a task without a known size
  // is expected to finish with.
  intptr_t finishedValue = -1;
  intptr_t size = -1;
  std::string localPath;
  // Number of connections OnEvent asks for once the size is known. It is read there without the
  // lock, so set it before Run.
  int addOnSize = 0;
  int addAccepted = 0;
  Download* download = nullptr;

  // Also puts addOnSize back to 0, so a test that wants added connections must set it after this
  // call. Call it only when the previous task's threads have ended, or a late event would land in
  // the new record.
  void Reset(Download* owner) {
    std::lock_guard<std::mutex> guard(lock);
    messages.clear();
    events.clear();
    finished = false;
    finishedValue = -1;
    size = -1;
    localPath.clear();
    addOnSize = 0;
    addAccepted = 0;
    download = owner;
  }
};
Record* g_record = nullptr;

// The meaning of the arguments depends on the code: second is the file size for SizeKnown and the
// result for TaskFinished, and third holds the address of the local path for SizeKnown.
intptr_t OnEvent(int32_t code, intptr_t first, intptr_t second, intptr_t third, DownloadTask*) {
  Record& r = *g_record;
  if (code == SizeKnown) {
    int accepted = 0;
    // The connections are added before the lock is taken. If AddConnection reported an event or
    // message on this thread, the callback would lock the same std::mutex, which is not recursive,
    // and hang.
    for (int i = 0; i < r.addOnSize; ++i) accepted += AddConnection(*r.download);
    // This guard ends with the if block, which frees the mutex for the second guard below.
    std::lock_guard<std::mutex> guard(r.lock);
    r.size = second;
    r.localPath = third ? reinterpret_cast<const char*>(third) : "";
    r.addAccepted = accepted;
  }
  std::lock_guard<std::mutex> guard(r.lock);
  // The event is stored under the same lock that sets finished, so a test woken by Run already
  // finds TaskFinished in the list.
  r.events.push_back(code);
  if (code == TaskFinished) {
    r.finished = true;
    r.finishedValue = second;
    r.changed.notify_all();
  }
  (void)first;
  return 0;
}

void OnMessage(Connection*, const char*, const char* text, int32_t kind, DownloadTask*) {
  std::lock_guard<std::mutex> guard(g_record->lock);
  g_record->messages.push_back({kind, text});
}

class FtpDownload : public ::testing::Test {
 protected:
  // Not divisible by four: 3146505 is 4 * 786626 + 1, so a split that drops the remainder would
  // lose a byte.
  static constexpr int32_t kSize = 3 * 1024 * 1024 + 777;

  void SetUp() override {
    g_record = &record_;
    record_.download = &download_;
    root_ = folder_.Folder("root");
    folder_.Folder("root/pub");
    target_ = folder_.Folder("target") + "/";
    bytes_ = testing_support::PatternBytes(kSize, 11);
    testing_support::WriteFile(root_ + "/pub/package.zip", bytes_);
    SetEngineOptions(20480, 5, 5);
  }
  void TearDown() override {
    Cancel(download_);
    EXPECT_TRUE(WaitForTaskThreads(20000));
    // Cleared last, because both callbacks dereference the pointer and a thread still running
    // would hit null.
    g_record = nullptr;
  }

  TaskParam Param(const std::string& address, int32_t connections) {
    // TaskParam holds bare pointers, so the text has to live in the fixture and not in the
    // argument. A second call overwrites address_, which makes a TaskParam built earlier unusable.
    address_ = address;
    TaskParam p = dl::TaskParamDefaults();
    p.Address = address_.c_str();
    p.SavePath = target_.c_str();
    p.ConnectionCount = connections;
    p.ConnectTimeout = 5000;
    p.SendTimeout = 5000;
    p.ReceiveTimeout = 5000;
    p.StopWait = 2000;
    p.EventCallback = OnEvent;
    p.MessageCallback = OnMessage;
    return p;
  }

  // Gives false when the task can't be started or has not finished within 90 seconds. The
  // predicate is tested before the first wait, so a task that ends very quickly is not missed.
  bool Run(const TaskParam& param) {
    if (StartTask(download_, param) != 1) return false;
    std::unique_lock<std::mutex> guard(record_.lock);
    return record_.changed.wait_for(guard, std::chrono::seconds(90),
                                    [this] { return record_.finished; });
  }

  std::vector<std::string> TextsOfKind(int32_t kind, const std::string& prefix) {
    std::lock_guard<std::mutex> guard(record_.lock);
    std::vector<std::string> texts;
    for (const Message& m : record_.messages) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (m.kind == kind && m.text.rfind(prefix, 0) == 0) texts.push_back(m.text);
    }
    return texts;
  }
  bool Said(const std::string& text) {
    std::lock_guard<std::mutex> guard(record_.lock);
    for (const Message& m : record_.messages) {
      if (m.text == text) return true;
    }
    return false;
  }
  int Count(int32_t event) {
    std::lock_guard<std::mutex> guard(record_.lock);
    int n = 0;
    for (int32_t e : record_.events) n += e == event;
    return n;
  }
  // Takes the record's lock itself, as do the other readers above, so none of them may be called
  // while the test holds it.
  std::string Transcript() {
    std::lock_guard<std::mutex> guard(record_.lock);
    std::string text;
    for (const Message& m : record_.messages) {
      text += "[" + std::to_string(m.kind) + "] " + m.text + "\n";
    }
    return text;
  }
  // The size announced, the value at the end and the bytes on disk must agree. The path is checked
  // as well, so a file saved under another name fails.
  void ExpectWholeFile() {
    EXPECT_EQ(record_.size, kSize);
    EXPECT_EQ(record_.finishedValue, kSize);
    EXPECT_EQ(record_.localPath, target_ + "package.zip");
    EXPECT_TRUE(testing_support::ReadFile(target_ + "package.zip") == bytes_) << Transcript();
  }

  Record record_;
  Download download_;
  testing_support::TempDir folder_;
  std::string root_;
  std::string target_;
  std::string bytes_;
  std::string address_;
};

TEST_F(FtpDownload, OneAndFourConnectionsFromRealServers) {
  for (FtpKind kind : {FtpKind::kVsftpd, FtpKind::kPyftpdlib}) {
    for (int32_t connections : {1, 4}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " x" + std::to_string(connections));
      FtpServer server(kind, root_);
      ASSERT_TRUE(server.ok()) << server.error();
      record_.Reset(&download_);
      // Each round saves under the same name; a file left from the round before could take that
      // name or let the comparison pass without a download.
      std::remove((target_ + "package.zip").c_str());
      ASSERT_TRUE(Run(Param(server.Url("/pub/package.zip"), connections)));
      // TaskFinished may arrive while threads are still winding down. Waiting makes the counts
      // below final and keeps late events out of the next round's record.
      ASSERT_TRUE(WaitForTaskThreads(20000));
      ExpectWholeFile();
      EXPECT_EQ(Count(ConnectionStarted), connections);
      EXPECT_EQ(Count(ConnectionFailed), 0) << Transcript();
      // Every later connection restarts where its segment begins; a
      // connection that runs out of segments may split one and restart
      // inside it.
      std::vector<std::string> rests = TextsOfKind(kStatusCommand, "REST ");
      int32_t length = kSize / connections;
      // With four connections the length is 786626, so restarts at 786626, 1573252 and 2359878
      // must appear. With one connection the loop has nothing to check.
      for (int32_t i = 1; i < connections; ++i) {
        std::string start = "REST " + std::to_string(i * length);
        EXPECT_NE(std::find(rests.begin(), rests.end(), start), rests.end()) << start;
      }
      // Both are expected once for the whole task, even with four connections, so a later session
      // that repeated either would fail here.
      EXPECT_EQ(std::count(rests.begin(), rests.end(), "REST 100"), 1);
      EXPECT_EQ(std::count(rests.begin(), rests.end(), "REST 0"), 1);
    }
  }
}

TEST_F(FtpDownload, ConnectionsAddedDuringTheTransfer) {
  FtpServer server(FtpKind::kScripted, root_, ftptest::WithFaults({"slow=2"}));
  ASSERT_TRUE(server.ok()) << server.error();
  // OnEvent requests these ten as soon as the size is known, while the task has just the one
  // connection it was started with.
  record_.addOnSize = 10;
  ASSERT_TRUE(Run(Param(server.Url("/pub/package.zip"), 1)));
  ExpectWholeFile();
  EXPECT_EQ(record_.addAccepted, 10);
  // All ten requests must be accepted, but how many really start is left open, since the file may
  // be complete before the last ones get a turn.
  EXPECT_GT(Count(ConnectionStarted), 1);
}

TEST_F(FtpDownload, WithoutRestartOneConnectionFetchesAll) {
  FtpServer server(FtpKind::kScripted, root_, ftptest::WithFaults({"rest-no-word"}));
  ASSERT_TRUE(server.ok()) << server.error();
  // Extra connections are asked for in two ways, four at the start and three at SizeKnown. Neither
  // may succeed: one connection starts and none is accepted later.
  record_.addOnSize = 3;
  ASSERT_TRUE(Run(Param(server.Url("/pub/package.zip"), 4)));
  ExpectWholeFile();
  EXPECT_EQ(Count(ConnectionStarted), 1);
  EXPECT_EQ(record_.addAccepted, 0);
  EXPECT_TRUE(Said("站点不支持断点续传"));
}

TEST_F(FtpDownload, ACutDataConnectionIsFetchedAgain) {
  FtpServer server(FtpKind::kScripted, root_, ftptest::WithFaults({"close-early=100000"}));
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(Run(Param(server.Url("/pub/package.zip"), 4)));
  ExpectWholeFile();
}

TEST_F(FtpDownload, ARefusedRetrievalIsRetried) {
  FtpServer server(FtpKind::kScripted, root_, ftptest::WithFaults({"retr-refuse=1"}));
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(Run(Param(server.Url("/pub/package.zip"), 2)));
  ExpectWholeFile();
  // Both messages are needed to show that the refusal happened and was followed by a retry; a
  // whole file alone would also result if the fault had no effect.
  EXPECT_TRUE(Said("数据传送失败"));
  EXPECT_TRUE(Said("等待0秒后重试"));
}

TEST_F(FtpDownload, AnUnknownSizeEndsWithoutRetry) {
  struct Case {
    std::vector<std::string> faults;
    const char* path;
  };
  // The size stays unknown in two ways: the server refuses SIZE for a file that exists, or the
  // file itself is absent.
  const Case cases[] = {{{"size-refused"}, "/pub/package.zip"}, {{}, "/pub/missing.zip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FtpServer server(FtpKind::kScripted, root_, ftptest::WithFaults(c.faults));
    ASSERT_TRUE(server.ok()) << server.error();
    record_.Reset(&download_);
    ASSERT_TRUE(Run(Param(server.Url(c.path), 4)));
    ASSERT_TRUE(WaitForTaskThreads(20000));
    EXPECT_EQ(record_.finishedValue, 0);
    EXPECT_EQ(Count(SizeKnown), 0);
    // The task has to give up before asking for data, so not even a first RETR may be sent.
    EXPECT_EQ(TextsOfKind(kStatusCommand, "RETR ").size(), 0u);
    EXPECT_FALSE(Said("等待0秒后重试")) << Transcript();
    EXPECT_FALSE(testing_support::PathExists(target_ + "package.zip"));
  }
}

TEST_F(FtpDownload, RefusedPassiveMovesTheWholeTaskToPort) {
  {
    FtpServer server(FtpKind::kScripted, root_, ftptest::WithFaults({"pasv-refused"}));
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(Run(Param(server.Url("/pub/package.zip"), 4)));
    ExpectWholeFile();
    // Only the first session tried PASV.
    std::string log = server.Log();
    size_t pasv = 0;
    // The search resumes one character past each hit, so every PASV in the log is counted once.
    for (size_t at = log.find(" PASV"); at != std::string::npos; at = log.find(" PASV", at + 1)) {
      ++pasv;
    }
    EXPECT_EQ(pasv, 1u) << log;
    // With passive mode refused, each of the four connections needs at least one PORT of its own.
    EXPECT_GE(TextsOfKind(kStatusCommand, "PORT 127,0,0,1,").size(), 4u);
    EXPECT_EQ(log.find("DATA passive"), std::string::npos);
  }
  // The first server is gone with its scope, but the task's threads may not be, so they are
  // awaited before the record is reused for the second server.
  ASSERT_TRUE(WaitForTaskThreads(20000));
  record_.Reset(&download_);
  std::remove((target_ + "package.zip").c_str());
  FtpServer vsftpd(FtpKind::kVsftpd, root_, ftptest::WithoutPassive());
  ASSERT_TRUE(vsftpd.ok()) << vsftpd.error();
  ASSERT_TRUE(Run(Param(vsftpd.Url("/pub/package.zip"), 4)));
  ExpectWholeFile();
}

TEST_F(FtpDownload, CredentialsAndPortFromTheAddress) {
  const std::string secret = "pa55-w0rd";
  FtpServer server(FtpKind::kPyftpdlib, root_, ftptest::WithUser("carol", secret));
  ASSERT_TRUE(server.ok()) << server.error();
  std::string address =
      "ftp://carol:" + secret + "@127.0.0.1:" + std::to_string(server.port()) + "/pub/package.zip";
  TaskParam param = Param(address, 2);
  // These fields name a login the server does not have, so the download can complete only if the
  // address overrides them.
  param.UserName = "nobody";
  param.Password = "nothing";
  ASSERT_TRUE(Run(param));
  ExpectWholeFile();
  std::vector<std::string> users = TextsOfKind(kStatusCommand, "USER ");
  EXPECT_GE(users.size(), 2u);
  // Every session must log in as the user from the address, not just the first. std::ssize gives a
  // signed value to match what std::count returns.
  EXPECT_EQ(std::count(users.begin(), users.end(), "USER carol"), std::ssize(users));
  // Locked only now, because TextsOfKind above takes the same mutex.
  std::lock_guard<std::mutex> guard(record_.lock);
  for (const Message& m : record_.messages) EXPECT_EQ(m.text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace dl
