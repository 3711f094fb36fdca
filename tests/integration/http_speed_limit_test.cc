// The speed limit through the engine: each connection asks for at most its
// share per receive. (Durations are for the benchmarks, not for tests.)
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "download/engine.h"
#include "download/task.h"
#include "tests/support/http_server.h"
#include "tests/support/test_util.h"

namespace {

struct Seen {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  int32_t doneLength = -1;
  int32_t size = -1;
  std::map<intptr_t, std::vector<intptr_t>> receives;  // per connection
  dl::Download* download = nullptr;
};
Seen* g_seen = nullptr;

intptr_t OnEvent(int32_t code, intptr_t first, intptr_t second, intptr_t, dl::DownloadTask*) {
  std::lock_guard<std::mutex> guard(g_seen->lock);
  if (code == dl::SizeKnown) g_seen->size = static_cast<int32_t>(second);
  if (code == dl::BytesReceived) g_seen->receives[first].push_back(second);
  if (code == dl::TaskFinished) {
    g_seen->doneLength = dl::DoneLength(*g_seen->download);
    g_seen->done = true;
    g_seen->finished.notify_all();
  }
  return 0;
}

TEST(HttpSpeedLimit, TwoConnectionsShareTheLimitPerReceive) {
  testing_support::TempDir dir;
  std::string root = dir.Folder("root");
  std::string out = dir.Folder("out") + "/";
  std::string bytes = testing_support::PatternBytes(24000, 9);
  testing_support::WriteFile(root + "/f.bin", bytes);
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());

  Seen seen;
  dl::Download download;
  seen.download = &download;
  g_seen = &seen;
  dl::SetEngineOptions(20480, 10, 3);
  std::string url = server.Url("/f.bin");
  dl::TaskParam param = dl::TaskParamDefaults();
  param.Address = url.c_str();
  param.SavePath = out.c_str();
  param.ConnectionCount = 2;
  param.SpeedLimit = 10240;
  param.ConnectTimeout = param.SendTimeout = param.ReceiveTimeout = 10000;
  param.StopWait = 2000;
  param.EventCallback = OnEvent;
  ASSERT_EQ(dl::StartTask(download, param), 1);
  {
    std::unique_lock<std::mutex> guard(seen.lock);
    ASSERT_TRUE(seen.finished.wait_for(guard, std::chrono::seconds(60), [&] { return seen.done; }));
  }
  dl::SetEngineOptions(0, 0, 0);
  // The task thread releases the task after TaskFinished; it must be gone
  // before the process ends.
  EXPECT_TRUE(dl::WaitForTaskThreads(10000));
  EXPECT_EQ(seen.size, 24000);
  EXPECT_EQ(seen.doneLength, 24000);
  EXPECT_TRUE(testing_support::ReadFile(out + "f.bin") == bytes);
  ASSERT_EQ(seen.receives.size(), 2u);
  for (const auto& [connection, sizes] : seen.receives) {
    ASSERT_FALSE(sizes.empty());
    // The first receive also counts the bytes that came with the answer's
    // header; every later one is at most the share of 5120 bytes.
    for (size_t i = 1; i < sizes.size(); ++i) EXPECT_LE(sizes[i], 5120) << i;
    EXPECT_GE(sizes.size(), 2u);
  }
  g_seen = nullptr;
}

// A limit above one buffer a second is reached: one connection at 1 MB/s
// moves a megabyte in about a second, where receives paced to one buffer a
// second would take some 50 s. The bound only tells the two apart.
TEST(HttpSpeedLimit, ALimitAboveABufferASecondIsReached) {
  testing_support::TempDir dir;
  std::string root = dir.Folder("root");
  std::string out = dir.Folder("out") + "/";
  std::string bytes = testing_support::PatternBytes(1000000, 4);
  testing_support::WriteFile(root + "/f.bin", bytes);
  httptest::ScriptedHttpServer server(root);
  ASSERT_TRUE(server.ok());

  Seen seen;
  dl::Download download;
  seen.download = &download;
  g_seen = &seen;
  dl::SetEngineOptions(20480, 10, 3);
  std::string url = server.Url("/f.bin");
  dl::TaskParam param{};
  param.Address = url.c_str();
  param.SavePath = out.c_str();
  param.ConnectionCount = 1;
  param.SpeedLimit = 1000000;
  param.ConnectTimeout = param.SendTimeout = param.ReceiveTimeout = 10000;
  param.StopWait = 2000;
  param.ReadBlockSize = 20480;
  param.EventCallback = OnEvent;
  ASSERT_EQ(dl::StartTask(download, param), 1);
  bool finished = false;
  {
    std::unique_lock<std::mutex> guard(seen.lock);
    finished = seen.finished.wait_for(guard, std::chrono::seconds(25), [&] { return seen.done; });
  }
  if (!finished) dl::Cancel(download);
  dl::SetEngineOptions(0, 0, 0);
  EXPECT_TRUE(dl::WaitForTaskThreads(10000));
  EXPECT_TRUE(finished) << "a megabyte at 1 MB/s took over 25 s";
  EXPECT_EQ(seen.doneLength, 1000000);
  EXPECT_TRUE(testing_support::ReadFile(out + "f.bin") == bytes);
  g_seen = nullptr;
}

}  // namespace
