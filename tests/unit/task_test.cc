// The task engine driven by a fake connection worker: what reaches the
// callbacks, in which order and on which thread, and how a task ends.
#include "download/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/engine.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace dl {
namespace {

TEST(CommandQueue, KeepsTheOrderAcrossWrapsGrowthAndSwaps) {
  CommandQueue queue;
  int32_t next = 0;
  int32_t expected = 0;
  // Uneven rounds of pushes and pops wrap the ring many times and make it
  // grow while its oldest command sits in the middle.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < round % 7 + 30; ++i) queue.push_back(TaskCommand{next++, round, 0, 0, 0});
    for (int i = 0; i < round % 5 + 25 && !queue.empty(); ++i) {
      ASSERT_EQ(queue.front().code, expected++);
      queue.pop_front();
    }
  }
  ASSERT_EQ(queue.size(), static_cast<size_t>(next - expected));
  int32_t seen = expected;
  for (const TaskCommand& command : queue) EXPECT_EQ(command.code, seen++);
  EXPECT_EQ(seen, next);

  CommandQueue taken;
  taken.swap(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(taken.size(), static_cast<size_t>(next - expected));
  queue.push_back(TaskCommand{CmdExit, 0, 0, 0, 0});
  EXPECT_EQ(queue.front().code, CmdExit);
  EXPECT_EQ(taken.front().code, expected);
}

struct Entry {
  bool message = false;
  int32_t code = 0;  // event code, or message kind
  intptr_t first = 0, second = 0;
  std::string text;
  std::thread::id thread;
};

// What the callbacks saw. The callbacks are plain routines, so the
// recorder is process-wide; each test starts it afresh.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Entry> entries;
  bool finished = false;
  Download* download = nullptr;  // for queries from inside TaskFinished
  int32_t doneInsideFinished = -1;
  std::string pathInsideFinished = "unasked";
  std::function<intptr_t(int32_t, intptr_t)> onEvent;  // runs outside the lock

  void Add(Entry e) {
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(std::move(e));
    changed.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), done);
  }
  std::vector<Entry> Snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return entries;
  }
};
Recorder* g_recorder = nullptr;

std::function<void(Connection*)> g_workerBody;
void FakeWorker(Connection* connection) {
  g_workerBody(connection);
}

intptr_t OnEvent(int32_t code, intptr_t first, intptr_t second, intptr_t, DownloadTask*) {
  Recorder& r = *g_recorder;
  if (code == TaskFinished && r.download != nullptr) {
    r.doneInsideFinished = DoneLength(*r.download);
    r.pathInsideFinished = LocalPath(*r.download);
  }
  intptr_t answer = r.onEvent ? r.onEvent(code, first) : 0;
  Entry e;
  e.code = code;
  e.first = first;
  e.second = second;
  e.thread = std::this_thread::get_id();
  r.Add(e);
  if (code == TaskFinished) {
    std::lock_guard<std::mutex> guard(r.lock);
    r.finished = true;
    r.changed.notify_all();
  }
  return answer;
}

void OnMessage(Connection*, const char* stamp, const char* text, int32_t kind, DownloadTask*) {
  Entry e;
  e.message = true;
  e.code = kind;
  e.text = text;
  e.thread = std::this_thread::get_id();
  EXPECT_NE(std::string(stamp).find("年"), std::string::npos);
  g_recorder->Add(e);
}

// What every fake connection does first and last, in the real worker's way.
void Register(Connection* c) {
  c->threadId = platform::CurrentThreadId();
  c->runState = kRunRunning;
  EnterActiveConnection(c->task);
  RaiseEvent(c->task, ConnectionStarted, reinterpret_cast<intptr_t>(c), 0, 0);
}
void Unregister(Connection* c, bool eventFirst) {
  DownloadTask* task = c->task;
  Segment s = task->segments.At(c->segmentIndex);
  if (eventFirst)
    RaiseEvent(task, ConnectionEnded, reinterpret_cast<intptr_t>(c), s.start + s.done, 0);
  LeaveActiveConnection(task);
  if (!eventFirst)
    RaiseEvent(task, ConnectionEnded, reinterpret_cast<intptr_t>(c), s.start + s.done, 0);
  task->segments.Release(c->segmentIndex);
  c->runState = kRunEnded;
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = std::make_unique<Recorder>();
    g_recorder = recorder_.get();
    SetEngineOptions(20480, 5000, 999);
    SetWorkerForTesting(FakeWorker);
  }
  void TearDown() override {
    Cancel(download_);
    EXPECT_TRUE(WaitForTaskThreads(10000));
    SetWorkerForTesting(nullptr);
    g_workerBody = nullptr;
    g_recorder = nullptr;
  }

  TaskParam Param(int32_t connections = 1) {
    TaskParam p = dl::TaskParamDefaults();
    p.Address = "http://example.test/dir/file.zip";
    p.SavePath = "/tmp/nowhere/";
    p.ConnectionCount = connections;
    p.StopWait = 2000;
    p.EventCallback = OnEvent;
    p.MessageCallback = OnMessage;
    return p;
  }
  bool WaitFinished() {
    return recorder_->WaitFor([this] { return recorder_->finished; }) && WaitForTaskThreads(10000);
  }
  DownloadTask* Task() {
    platform::MutexLock guard(download_.lock);
    return download_.task.get();
  }

  std::unique_ptr<Recorder> recorder_;
  Download download_;
};

TEST_F(TaskTest, EventsAndMessagesArriveInQueueOrderOnTheTaskThread) {
  std::thread::id workerThread;
  std::thread::id fileExistsThread;
  const std::string longText(600, 'x');
  recorder_->onEvent = [&](int32_t code, intptr_t) -> intptr_t {
    if (code == FileExists) fileExistsThread = std::this_thread::get_id();
    return 2;
  };
  g_workerBody = [&](Connection* c) {
    workerThread = std::this_thread::get_id();
    DownloadTask* task = c->task;
    EXPECT_EQ(c->rangeStart, kProbeMarker);
    EXPECT_EQ(c->rangeLength, 0);
    Register(c);
    ReportStatus(c, "first", kStatusCommand);
    // FileExists is asked on this thread and answered before it goes on.
    EXPECT_EQ(task->eventCallback(FileExists, 10, 100, 0, task), 2);
    task->totalSize = 100;
    task->segments.Build(100, 0, 1, 0);
    task->segments.Claim(0, c->threadId, c);
    RaiseEvent(task, SegmentStarted, reinterpret_cast<intptr_t>(c), 0, 100);
    RaiseEvent(task, SizeKnown, reinterpret_cast<intptr_t>(task), 100, 0);
    ReportStatus(c, longText, kStatusReply);
    AddReceivedBytes(task, c, 100);
    task->segments.AddDone(0, 100);
    RaiseEvent(task, BytesReceived, reinterpret_cast<intptr_t>(c), 100, 0);
    Unregister(c, /*eventFirst=*/true);
  };
  ASSERT_EQ(StartTask(download_, Param()), 1);
  ASSERT_TRUE(WaitFinished());

  // FileExists is called directly, so it is left out of the queue's order.
  std::vector<Entry> got;
  for (const Entry& e : recorder_->Snapshot()) {
    if (e.message || e.code != FileExists) got.push_back(e);
  }
  std::vector<std::pair<bool, int32_t>> order;
  for (const Entry& e : got) order.push_back({e.message, e.code});
  const std::vector<std::pair<bool, int32_t>> expected = {
      {false, ConnectionStarted}, {true, kStatusCommand}, {false, SegmentStarted},
      {false, SizeKnown},         {true, kStatusReply},   {false, BytesReceived},
      {false, ConnectionEnded},   {false, TaskFinished}};
  EXPECT_EQ(order, expected);

  EXPECT_EQ(fileExistsThread, workerThread);
  ASSERT_FALSE(got.empty());
  std::thread::id taskThread = got.front().thread;
  EXPECT_NE(taskThread, workerThread);
  EXPECT_NE(taskThread, std::this_thread::get_id());
  for (const Entry& e : got) {
    EXPECT_EQ(e.thread, taskThread) << e.code;
    if (e.message && e.code == kStatusReply) {
      EXPECT_EQ(e.text, longText);
    }
    if (!e.message && (e.code == TaskFinished || e.code == ConnectionEnded)) {
      EXPECT_EQ(e.second, 100);
    }
  }
  EXPECT_EQ(Task(), nullptr);
}

// Only the push onto an empty queue wakes the task thread, so a lost wake-up
// would leave events waiting (and the task unfinished) here: producers that
// race each other and let the queue run dry between bursts.
TEST_F(TaskTest, EventsFromRacingThreadsAllArriveEachInItsOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEvents = 3000;
  g_workerBody = [&](Connection* c) {
    DownloadTask* task = c->task;
    Register(c);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([task, p] {
        for (int i = 0; i < kEvents; ++i) {
          RaiseEvent(task, BytesReceived, p, i, 0);
          if (i % (p + 2) == 0) std::this_thread::yield();
        }
      });
    }
    for (std::thread& t : producers) t.join();
    Unregister(c, /*eventFirst=*/true);
  };
  ASSERT_EQ(StartTask(download_, Param()), 1);
  ASSERT_TRUE(WaitFinished());

  std::vector<int> next(kProducers, 0);
  for (const Entry& e : recorder_->Snapshot()) {
    if (e.message || e.code != BytesReceived) continue;
    ASSERT_GE(e.first, 0);
    ASSERT_LT(e.first, kProducers);
    ASSERT_EQ(e.second, next[e.first]) << "producer " << e.first;
    ++next[e.first];
  }
  EXPECT_EQ(next, std::vector<int>(kProducers, kEvents));
}

TEST_F(TaskTest, FurtherConnectionsGetTheSplitHalfAndTheTaskEndsWithTheLast) {
  std::mutex lock;
  std::vector<std::pair<int32_t, int32_t>> ranges;
  g_workerBody = [&](Connection* c) {
    DownloadTask* task = c->task;
    Register(c);
    {
      std::lock_guard<std::mutex> guard(lock);
      ranges.push_back({c->rangeStart, c->rangeLength});
    }
    if (c->rangeStart == kProbeMarker) {
      task->totalSize = 100000;
      task->segments.Build(100000, 0, c->rangeLength + 1, 0);
      task->segments.Claim(0, c->threadId, c);
      // Its own segment is done before the others are asked for, so the
      // split below can only halve the second one.
      task->segments.AddDone(0, 50000);
      for (int i = 0; i < c->rangeLength; ++i) QueueCommand(task, CmdAddConnection, 0, 1, 0, 0);
      // One more than the table holds: a split of the widest segment.
      QueueCommand(task, CmdAddConnection, 0, 1, 0, 0);
    } else {
      EXPECT_EQ(task->segments.At(c->segmentIndex).owner, c);
    }
    // Nobody finishes before all three are in: the count never drops to
    // zero early, and the split still finds bytes left.
    recorder_->WaitFor([&] {
      int started = 0;
      for (const Entry& e : recorder_->entries) started += e.code == ConnectionStarted;
      return started == 3;
    });
    Segment s = task->segments.At(c->segmentIndex);
    task->segments.AddDone(c->segmentIndex, s.length - s.done);
    Unregister(c, true);
  };
  ASSERT_EQ(StartTask(download_, Param(2)), 1);
  ASSERT_TRUE(WaitFinished());

  std::sort(ranges.begin(), ranges.end());
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {kProbeMarker, 1}, {50000, 50000}, {75000, 25000}};
  EXPECT_EQ(ranges, expected);
  std::vector<Entry> got = recorder_->Snapshot();
  EXPECT_EQ(got.back().code, TaskFinished);
  EXPECT_EQ(got.back().second, 100000);
}

TEST_F(TaskTest, AConnectionSlowToRegisterStillGetsItsSegment) {
  std::mutex lock;
  std::condition_variable cv;
  bool secondStarted = false, firstLeft = false;
  std::atomic<bool> closeQueuedEarly{false};
  g_workerBody = [&](Connection* c) {
    DownloadTask* task = c->task;
    if (c->rangeStart == kProbeMarker) {
      Register(c);
      task->totalSize = 100000;
      task->segments.Build(100000, 0, 2, 0);
      task->segments.Claim(0, c->threadId, c);
      QueueCommand(task, CmdAddConnection, 0, 1, 0, 0);
      std::unique_lock<std::mutex> guard(lock);
      cv.wait(guard, [&] { return secondStarted; });
      guard.unlock();
      task->segments.AddDone(0, 50000);
      Unregister(c, true);
      guard.lock();
      firstLeft = true;
      cv.notify_all();
      return;
    }
    // This thread runs, but registers only after the first connection
    // has ended: the file must not be closed in between.
    {
      std::unique_lock<std::mutex> guard(lock);
      secondStarted = true;
      cv.notify_all();
      cv.wait(guard, [&] { return firstLeft; });
    }
    {
      platform::MutexLock guard(task->queueLock);
      bool closing = task->closed.load() != 0;
      for (const TaskCommand& cmd : task->commands) {
        closing |= cmd.code == CmdCloseFile || cmd.code == CmdShutdown;
      }
      closeQueuedEarly = closing;
    }
    Register(c);
    task->segments.AddDone(c->segmentIndex, 50000);
    Unregister(c, true);
  };
  ASSERT_EQ(StartTask(download_, Param()), 1);
  ASSERT_TRUE(WaitFinished());
  EXPECT_FALSE(closeQueuedEarly.load());
  int ended = 0;
  for (const Entry& e : recorder_->Snapshot()) ended += !e.message && e.code == ConnectionEnded;
  EXPECT_EQ(ended, 2);
}

TEST_F(TaskTest, AddConnectionBeforeTheTableIsIgnored) {
  std::mutex lock;
  std::condition_variable go;
  bool marked = false;
  int started = 0;
  recorder_->onEvent = [&](int32_t code, intptr_t) -> intptr_t {
    if (code == 99) {
      std::lock_guard<std::mutex> guard(lock);
      marked = true;
      go.notify_all();
    }
    return 0;
  };
  g_workerBody = [&](Connection* c) {
    DownloadTask* task = c->task;
    {
      std::lock_guard<std::mutex> guard(lock);
      ++started;
    }
    Register(c);
    {
      // Wait until the task loop has handled the AddConnection below.
      std::unique_lock<std::mutex> guard(lock);
      go.wait(guard, [&] { return marked; });
    }
    task->totalSize = 1000000;
    task->segments.Build(1000000, 0, 1, 0);
    task->segments.Claim(0, c->threadId, c);
    task->segments.AddDone(0, 1000000);
    Unregister(c, true);
  };
  ASSERT_EQ(StartTask(download_, Param()), 1);
  EXPECT_EQ(AddConnection(download_), 1);
  // A marker behind the request: once it arrives, the request was handled.
  QueueCommand(Task(), CmdRaiseEvent, 99, 0, 0, 0);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(started, 1);
}

TEST_F(TaskTest, AddConnectionAfterTheCloseStartsNothing) {
  std::mutex lock;
  std::condition_variable go;
  bool queued = false;
  std::atomic<int> started{0};
  recorder_->onEvent = [&](int32_t code, intptr_t) -> intptr_t {
    // Holds the task loop until the close and a request behind it wait.
    if (code == 99) {
      std::unique_lock<std::mutex> guard(lock);
      go.wait(guard, [&] { return queued; });
    }
    return 0;
  };
  g_workerBody = [&](Connection* c) {
    if (++started > 1) return;
    DownloadTask* task = c->task;
    Register(c);
    RaiseEvent(task, 99, 0, 0, 0);
    task->totalSize = 100000;
    task->segments.Build(100000, 0, 2, 0);
    task->segments.Claim(0, c->threadId, c);
    // Ends with its segment unfinished, so a free one is left to take.
    Unregister(c, true);
    QueueCommand(task, CmdAddConnection, 0, 0, 0, 0);
    std::lock_guard<std::mutex> guard(lock);
    queued = true;
    go.notify_all();
  };
  ASSERT_EQ(StartTask(download_, Param()), 1);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(started.load(), 1);
}

TEST_F(TaskTest, CancelMidTaskFinishesWithTheBytesWrittenAndDropsLateEvents) {
  std::mutex lock;
  std::condition_variable cv;
  bool written = false;
  g_workerBody = [&](Connection* c) {
    DownloadTask* task = c->task;
    Register(c);
    task->totalSize = 100000;
    task->segments.Build(100000, 0, 1, 0);
    task->segments.Claim(0, c->threadId, c);
    // More arrived than was written: the cancelled task reports the latter.
    AddReceivedBytes(task, c, 35000);
    task->segments.AddDone(0, 30000);
    {
      std::lock_guard<std::mutex> guard(lock);
      written = true;
      cv.notify_all();
    }
    // A worker that is slow to stop: it goes only once the task loop has
    // taken CmdCloseFile, and what it queues then must never arrive.
    for (;;) {
      {
        platform::MutexLock guard(task->queueLock);
        bool shutdownQueued = task->closed.load() != 0;
        for (const TaskCommand& cmd : task->commands) shutdownQueued |= cmd.code == CmdShutdown;
        if (shutdownQueued) break;
      }
      platform::SleepMs(1);
    }
    ReportStatus(c, "late", kStatusError);
    Unregister(c, true);
  };
  TaskParam p = Param();
  p.StopWait = 40;  // the worker above does not stop within it
  ASSERT_EQ(StartTask(download_, p), 1);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(10), [&] { return written; }));
  }
  EXPECT_EQ(TakeSpeedSample(download_), 35000);
  EXPECT_EQ(TakeSpeedSample(download_), 0);
  EXPECT_EQ(DoneLength(download_), 35000);

  DownloadTask* task = Task();
  recorder_->download = &download_;
  // StopTask is Cancel without the detaching, so DoneLength can be asked
  // through the object from inside TaskFinished.
  StopTask(task);
  ASSERT_TRUE(WaitFinished());

  EXPECT_EQ(recorder_->doneInsideFinished, 30000);
  std::vector<Entry> got = recorder_->Snapshot();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().code, TaskFinished);
  EXPECT_EQ(got.back().second, 30000);
  for (const Entry& e : got) {
    EXPECT_FALSE(e.message && e.text == "late");
    EXPECT_FALSE(!e.message && e.code == ConnectionEnded);
  }
  EXPECT_EQ(Task(), nullptr);
}

TEST_F(TaskTest, AWorkerBlockedInASendIsCutOffByShuttingItsSocketDown) {
  // A listener that never accepts: the kernel completes the connect, and
  // once both buffers are full a send without time-out blocks for good.
  Socket* listener = OpenSocket();
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(BindAndListen(listener, 1), 0);
  int port = SocketLocalPort(listener);
  ASSERT_GT(port, 0);

  std::atomic<int> sendResult{1};
  std::atomic<int64_t> sent{0};
  g_workerBody = [&](Connection* c) {
    Register(c);
    Socket* s = OpenSocket();
    ReplaceConnectionSocket(c, SocketSlot::kData, s);
    if (ConnectWithTimeout(s, "127.0.0.1", static_cast<uint16_t>(port), 2000, nullptr, 1) != 0) {
      ADD_FAILURE() << "no loopback connect";
    } else {
      std::vector<char> chunk(65536, 'z');
      int result;
      while ((result = SendWithTimeout(s, 0, static_cast<int32_t>(chunk.size()), chunk.data())) >
             0) {
        sent += result;
      }
      sendResult = result;
    }
    Unregister(c, false);
    ReleaseConnection(c);
  };
  TaskParam p = Param();
  p.StopWait = 20;
  ASSERT_EQ(StartTask(download_, p), 1);
  // Blocked once nothing more goes out for a while.
  int64_t last = -1;
  for (int i = 0; i < 100 && (sent.load() == 0 || sent.load() != last); ++i) {
    last = sent.load();
    platform::SleepMs(100);
  }
  Cancel(download_);
  ASSERT_TRUE(WaitFinished());
  EXPECT_LT(sendResult.load(), 0);
  CloseSocket(listener);
}

TEST_F(TaskTest, CancelDetachesAtOnceAndTheTaskStillFinishes) {
  g_workerBody = [&](Connection* c) {
    DownloadTask* task = c->task;
    Register(c);
    task->totalSize = 100000;
    task->segments.Build(100000, 0, 1, 0);
    task->segments.Claim(0, c->threadId, c);
    task->segments.AddDone(0, 1234);
    while (c->runState.load() == kRunRunning && task->stopFlag.load() == 0) platform::SleepMs(1);
    Unregister(c, false);
  };
  ASSERT_EQ(StartTask(download_, Param()), 1);
  ASSERT_TRUE(recorder_->WaitFor([&] { return !recorder_->entries.empty(); }));
  recorder_->download = &download_;
  Cancel(download_);
  EXPECT_EQ(Task(), nullptr);
  EXPECT_EQ(DoneLength(download_), 0);
  EXPECT_EQ(LocalPath(download_), "");
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(recorder_->Snapshot().back().second, 1234);
  // Inside TaskFinished the detached object still answers for its task.
  EXPECT_EQ(recorder_->doneInsideFinished, 1234);
  EXPECT_EQ(recorder_->pathInsideFinished, "/tmp/nowhere/");
  // And any other object does not.
  Download other;
  recorder_->download = &other;
  recorder_->finished = false;
  size_t seen = recorder_->Snapshot().size();
  ASSERT_EQ(StartTask(download_, Param()), 1);
  ASSERT_TRUE(recorder_->WaitFor([&] { return recorder_->entries.size() > seen; }));
  Cancel(download_);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(recorder_->doneInsideFinished, 0);
  EXPECT_EQ(recorder_->pathInsideFinished, "");
}

TEST_F(TaskTest, AFirstConnectionWhoseThreadCannotStartStillEndsTheTask) {
  int runs = 0;
  g_workerBody = [&](Connection*) { ++runs; };
  SetThreadStartFailsForTesting(true);
  ASSERT_EQ(StartTask(download_, Param(4)), 1);
  bool finished = WaitFinished();
  SetThreadStartFailsForTesting(false);
  ASSERT_TRUE(finished);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(recorder_->Snapshot().back().code, TaskFinished);
  EXPECT_EQ(Task(), nullptr);
}

TEST_F(TaskTest, AfterTaskFinishedTheObjectIsEmptyAndStartsAgain) {
  std::mutex lock;
  std::condition_variable cv;
  bool asked = false;
  g_workerBody = [&](Connection* c) {
    Register(c);
    {
      // The first task lives until the second start has been refused.
      std::unique_lock<std::mutex> guard(lock);
      cv.wait(guard, [&] { return asked; });
    }
    Unregister(c, true);
  };
  ASSERT_EQ(StartTask(download_, Param()), 1);
  EXPECT_EQ(StartTask(download_, Param()), 0);  // already bound
  {
    std::lock_guard<std::mutex> guard(lock);
    asked = true;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(Task(), nullptr);
  // A first connection that fails before any size: TaskFinished carries 0.
  EXPECT_EQ(recorder_->Snapshot().back().second, 0);

  recorder_->finished = false;
  ASSERT_EQ(StartTask(download_, Param()), 1);
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(Task(), nullptr);
}

TEST_F(TaskTest, CreateOnlyTaskRaisesNothingAndStaysBoundUntilCancel) {
  int runs = 0;
  g_workerBody = [&](Connection*) { ++runs; };
  TaskParam p = Param();
  p.Options = kOptionCreateOnly;
  ASSERT_EQ(StartTask(download_, p), 1);
  platform::SleepMs(50);
  ASSERT_NE(Task(), nullptr);
  EXPECT_EQ(Task()->options & (kOptionCreateOnly | kOptionDownload),
            kOptionCreateOnly | kOptionDownload);
  EXPECT_EQ(LocalPath(download_), "/tmp/nowhere/");
  EXPECT_EQ(AddConnection(download_), 1);
  Cancel(download_);
  EXPECT_EQ(Task(), nullptr);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(recorder_->Snapshot().empty());
}

TEST_F(TaskTest, StartTaskRefusesAndLeavesTheObjectEmpty) {
  struct Case {
    const char* name;
    const char* address;
    std::string savePath;
    const char* proxy = nullptr;
  } cases[] = {
      {"no address", nullptr, "/tmp/"},
      {"unknown scheme", "gopher://host/file", "/tmp/"},
      {"no authority", "http:///file", "/tmp/"},
      {"no path after the host", "http://host", "/tmp/"},
      {"save path over the limit", "http://host/file", std::string(4096, 'a')},
      {"proxy port past 65535", "http://host/file", "/tmp/", "127.0.0.1:70000"},
      {"proxy port not in digits", "http://host/file", "/tmp/", "proxy:80x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskParam p = Param();
    p.Address = c.address;
    p.SavePath = c.savePath.c_str();
    p.ProxyServer = c.proxy;
    EXPECT_EQ(StartTask(download_, p), 0);
    EXPECT_EQ(Task(), nullptr);
  }
  // The longest path the platform allows is taken.
  std::string longest(platform::kMaxPath, 'a');
  TaskParam p = Param();
  p.Options = kOptionCreateOnly;
  p.SavePath = longest.c_str();
  EXPECT_EQ(StartTask(download_, p), 1);
  EXPECT_EQ(LocalPath(download_), longest);
}

TEST(Engine, OperationsOnAnEmptyObjectAreHarmless) {
  Download download;
  EXPECT_EQ(DoneLength(download), 0);
  EXPECT_EQ(TakeSpeedSample(download), 0);
  EXPECT_EQ(AddConnection(download), 0);
  EXPECT_EQ(LocalPath(download), "");
  Cancel(download);
  Cancel(download);
}

TEST(Engine, ZeroSettingsReadAsTheirDefaults) {
  EXPECT_EQ(SetEngineOptions(0, 0, 0), 1);
  EXPECT_EQ(CurrentBufferSize(), 20480);
  Download download;
  DoneLength(download);
  EXPECT_EQ(Settings().BufferSize.load(), 20480);
  EXPECT_EQ(Settings().RetryWait.load(), 5000);
  EXPECT_EQ(Settings().RetryCount.load(), 999);

  SetEngineOptions(20480, 5, 100);
  LocalPath(download);
  EXPECT_EQ(Settings().RetryWait.load(), 5);
  EXPECT_EQ(Settings().RetryCount.load(), 100);
  SetEngineOptions(20480, 5000, 999);
}

TEST(Engine, DefaultAnonymousPasswordIsASetting) {
  EXPECT_EQ(DefaultAnonymousPassword(), "updater@localhost");
  SetDefaultAnonymousPassword("someone@example.test");
  EXPECT_EQ(DefaultAnonymousPassword(), "someone@example.test");
  SetDefaultAnonymousPassword("updater@localhost");
}

// A worker that runs until it is asked to stop, then ends.
void RunUntilAsked(Connection* c) {
  c->threadId = platform::CurrentThreadId();
  c->runState = kRunRunning;
  while (c->runState.load() != kRunAskedToStop) platform::SleepMs(1);
  c->runState = kRunEnded;
}

void EndAtOnce(Connection* c) {
  c->threadId = platform::CurrentThreadId();
  c->runState = kRunEnded;
}

void WaitForState(const Connection* c, int32_t state) {
  while (c->runState.load() != state || c->threadId.load() == 0) platform::SleepMs(1);
}

TEST(ConnectionList, KillConnectionThreadCutsOffOnlyAConnectionOfTheList) {
  ConnectionList list;
  ConnectionList other;
  InitConnectionList(list);
  InitConnectionList(other);
  Connection* listed = NewConnection(&list, 0, 0);
  Connection* elsewhere = NewConnection(&other, 0, 0);
  listed->thread = std::thread(RunUntilAsked, listed);
  elsewhere->thread = std::thread(RunUntilAsked, elsewhere);
  EXPECT_EQ(HasConnection(list, listed), 1);
  EXPECT_EQ(HasConnection(list, elsewhere), 0);

  WaitForState(elsewhere, kRunRunning);
  KillConnectionThread(list, elsewhere);
  EXPECT_TRUE(elsewhere->thread.joinable());
  EXPECT_EQ(elsewhere->runState.load(), kRunRunning);

  KillConnectionThread(list, listed);
  EXPECT_FALSE(listed->thread.joinable());
  EXPECT_EQ(listed->runState.load(), kRunEnded);
  EXPECT_EQ(HasConnection(list, listed), 1);  // cut off, still listed until removed

  ReleaseConnectionList(list);
  ReleaseConnectionList(other);  // cuts the other one off on its way
}

TEST(ConnectionList, KillAllConnectionsEndsTheRunningOnesAtTheirPosition) {
  TaskParam param = TaskParamDefaults();
  param.Address = "http://example.test/file";
  std::shared_ptr<DownloadTask> task = CreateTask(param, ParseUrl(param.Address));
  task->segments.Build(100000, 0, 2, 0);
  task->segments.AddDone(1, 700);

  Connection* running = NewConnection(&task->connections, 0, 0);
  running->segmentIndex = 1;
  running->thread = std::thread(RunUntilAsked, running);
  Connection* ended = NewConnection(&task->connections, 0, 0);
  ended->thread = std::thread(EndAtOnce, ended);
  WaitForState(running, kRunRunning);
  WaitForState(ended, kRunEnded);

  KillAllConnections(task.get(), task->connections);
  EXPECT_FALSE(running->thread.joinable());
  EXPECT_TRUE(ended->thread.joinable());  // ended by itself: left to the close
  TaskCommand event = TakeCommand(task.get());
  EXPECT_EQ(event.code, CmdRaiseEvent);
  EXPECT_EQ(event.b, ConnectionEnded);
  EXPECT_EQ(event.p, reinterpret_cast<intptr_t>(running));
  EXPECT_EQ(event.c, 50000 + 700);
  EXPECT_EQ(TakeCommand(task.get()).code, 0);
}

TEST(TimeStamp, TrailingZeroPartsAreLeftOff) {
  struct Case {
    int h, m, s;
    const char* expected;
  } cases[] = {
      {8, 0, 0, "2026年3月7日8时"},        {8, 0, 5, "2026年3月7日8时0分5秒"},
      {10, 30, 0, "2026年3月7日10时30分"}, {0, 0, 0, "2026年3月7日"},
      {0, 0, 1, "2026年3月7日0时0分1秒"},  {0, 15, 0, "2026年3月7日0时15分"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTimeStamp(2026, 3, 7, c.h, c.m, c.s), c.expected);
  }
}

}  // namespace
}  // namespace dl
