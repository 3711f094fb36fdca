// The task: its command queue, its thread and loop, and its stop sequence.
//
// The task thread is the only one that creates, cuts off and frees
// connections and the only one that calls the caller's callbacks (but for
// FileExists). It waits on a condition variable while the queue is empty, so
// an idle task costs nothing and a command is handled as soon as it arrives;
// received bytes, which come once per receive, are taken in batches at most
// kReceivedBytesDelayMs after they came.
#include "download/task.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace dl {

namespace {

std::atomic<WorkerFn> g_testWorker{nullptr};
std::atomic<bool> g_threadStartFails{false};

// Task threads are detached (a task frees itself on its own thread); this
// count lets a caller wait for all of them before the process ends.
platform::Mutex g_threadsLock;
platform::CondVar g_threadsChanged;
int g_taskThreads GUARDED_BY(g_threadsLock) = 0;

void ReleaseCommand(const TaskCommand& command) {
  if (command.code == CmdStatusMessage) delete reinterpret_cast<StatusMessage*>(command.p);
}

bool IsReceivedBytes(int32_t code, intptr_t b) {
  return code == CmdRaiseEvent && b == BytesReceived;
}

TaskCommand WaitForCommand(DownloadTask* task) EXCLUDES(task->queueLock) {
  platform::MutexLock guard(task->queueLock);
  while (task->commands.empty()) {
    if (task->receiving) {
      // More received bytes are likely on their way: they are taken when the
      // bound passes, in one wake-up, rather than one wake-up each.
      task->queueWaiter = kWaiterBounded;
      bool notified = task->queueChanged.WaitFor(task->queueLock,
                                                 std::chrono::milliseconds(kReceivedBytesDelayMs));
      if (!notified && task->commands.empty()) task->receiving = false;
    } else {
      task->queueWaiter = kWaiterUnbounded;
      task->queueChanged.Wait(task->queueLock);
    }
    task->queueWaiter = kWaiterBusy;
  }
  TaskCommand command = task->commands.front();
  task->commands.pop_front();
  task->receiving = IsReceivedBytes(command.code, command.b);
  return command;
}

bool StartWorker(DownloadTask* task, Connection* connection) EXCLUDES(task->connections.countLock) {
  WorkerFn worker = g_testWorker.load();
  if (worker == nullptr) worker = ConnectionWorker;
  {
    platform::MutexLock guard(task->connections.countLock);
    ++task->connections.starting;
  }
  try {
    // As std::thread reports a thread the system cannot make.
    if (g_threadStartFails.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    connection->thread = std::thread(worker, connection);
  } catch (...) {
    bool last;
    {
      platform::MutexLock guard(task->connections.countLock);
      --task->connections.starting;
      last = task->connections.active + task->connections.starting == 0;
      task->connections.countChanged.NotifyAll();
    }
    // The connections that ran have ended and left the close to this one;
    // a first connection that never ran leaves nothing else to end the task.
    if (last) QueueCommand(task, CmdCloseFile, 0, 0, 0, 0);
    return false;
  }
  ++task->threadsStarted;
  return true;
}

void AddConnectionOnLoop(DownloadTask* task, intptr_t wanted) {
  // A connection started once the close is under way would only be cut off.
  if (task->stoppingMarker.load() != kStoppingMarkerClear || task->fileClosing) return;

  if (task->threadsStarted == 0) {
    int32_t further = std::max<int32_t>(static_cast<int32_t>(wanted) - 1, 0);
    Connection* first = NewConnection(&task->connections, kProbeMarker, further);
    first->task = task;
    first->segmentIndex = 0;
    // A first connection that cannot start ends the task (StartWorker has
    // queued the close), so that TaskFinished still comes.
    if (!StartWorker(task, first)) RemoveConnection(task->connections, first);
    return;
  }

  // A server that ignores Range answers every segment request with the whole
  // file, so splitting further only makes connections that fail.
  if (task->noMoreSplits.load() != 0) return;

  int index = task->steps->segmentForNewConnection(task);
  if (index < 0) return;

  Segment segment = task->segments.At(index);
  Connection* connection = NewConnection(&task->connections, segment.start, segment.length);
  connection->task = task;
  connection->segmentIndex = index;
  task->segments.Claim(index, 0, connection);
  task->speedShare = task->speedLimit / (ActiveConnections(task) + 1);
  if (!StartWorker(task, connection)) {
    // Left in use, the segment would never be fetched and the download would
    // end short; freed, the next connection that looks for work takes it.
    task->segments.Release(index);
    RemoveConnection(task->connections, connection);
  }
}

void CloseFileOnLoop(DownloadTask* task) {
  task->fileClosing = true;
  QueueCommand(task, CmdShutdown, 0, 0, 0, 0);
  // Every worker is gone before the view goes: none can write into it after.
  JoinAllConnections(task->connections);
  CloseTaskFile(task);
}

void ShutdownOnLoop(DownloadTask* task) EXCLUDES(task->queueLock) {
  CommandQueue dropped;
  {
    // Discarding and queuing CmdExit happen in one step under the lock, so no
    // command slips in between.
    platform::MutexLock guard(task->queueLock);
    task->closed = 1;
    dropped.swap(task->commands);
    task->commands.push_back(TaskCommand{CmdExit, 0, 0, 0, 0});
    task->queueChanged.NotifyOne();
  }
  for (const TaskCommand& command : dropped) ReleaseCommand(command);
}

void TaskLoop(DownloadTask* task) {
  for (;;) {
    TaskCommand command = WaitForCommand(task);
    switch (command.code) {
      case CmdAddConnection:
        AddConnectionOnLoop(task, command.p);
        break;
      case CmdStatusMessage: {
        auto* message = reinterpret_cast<StatusMessage*>(command.p);
        if (message != nullptr && task->messageCallback != nullptr) {
          task->messageCallback(reinterpret_cast<Connection*>(command.b),
                                message->timeStamp.c_str(), message->text.c_str(), message->kind,
                                task);
        }
        delete message;
        break;
      }
      case CmdRaiseEvent:
        if (task->eventCallback != nullptr) {
          intptr_t third = command.data;
          // The path text lives here for the length of the call, so no
          // worker has to keep a copy alive for an event it cannot watch.
          std::string path;
          if (command.b == SizeKnown) {
            path = TaskLocalPath(task);
            third = reinterpret_cast<intptr_t>(path.c_str());
          }
          task->eventCallback(static_cast<int32_t>(command.b), command.p, command.c, third, task);
        }
        break;
      case CmdCloseFile:
        CloseFileOnLoop(task);
        break;
      case CmdShutdown:
        ShutdownOnLoop(task);
        break;
      case CmdExit:
        task->running = 0;
        return;
      default:
        break;
    }
  }
}

void DetachFromOwner(DownloadTask* task) EXCLUDES(task->ownerLock) {
  platform::MutexLock guard(task->ownerLock);
  if (task->owner == nullptr) return;
  {
    platform::MutexLock ownerGuard(task->owner->lock);
    // After Cancel the object may already hold a newer task.
    if (task->owner->task.get() == task) task->owner->task.reset();
  }
  task->owner = nullptr;
}

// The task whose TaskFinished this thread raises.
thread_local DownloadTask* t_finishing = nullptr;

void RunTaskThread(std::shared_ptr<DownloadTask> self) {
  DownloadTask* task = self.get();
  TaskLoop(task);
  task->running = 0;
  DiscardCommands(task);
  // Normally CmdCloseFile has joined every worker already; a shutdown that
  // came without it leaves some. None may call back after TaskFinished.
  JoinAllConnections(task->connections);
  CloseTaskFile(task);

  int32_t value;
  if (task->stopFlag.load() != kStopFlagClear) {
    platform::MutexLock guard(task->progressLock);
    task->doneLength = static_cast<int32_t>(task->segments.SumDone());
    value = task->doneLength;
  } else {
    value = task->totalSize.load();
  }
  if (task->eventCallback != nullptr) {
    t_finishing = task;
    task->eventCallback(TaskFinished, reinterpret_cast<intptr_t>(task), value, 0, task);
    t_finishing = nullptr;
  }

  task->taskState = kTaskEnded;
  ReleaseConnectionList(task->connections);
  DetachFromOwner(task);
  self.reset();

  platform::MutexLock guard(g_threadsLock);
  --g_taskThreads;
  g_threadsChanged.NotifyAll();
}

}  // namespace

DownloadTask::~DownloadTask() {
  DiscardCommands(this);
  ReleaseConnectionList(connections);
  if (viewState.load() == kViewMapped) platform::CloseMappedFile(file);
}

int QueueCommand(DownloadTask* task, int32_t code, intptr_t b, intptr_t p, intptr_t c,
                 intptr_t data) {
  if (task == nullptr) return 0;
  platform::MutexLock guard(task->queueLock);
  if (task->closed.load() != 0 || task->running.load() == 0) return 0;
  task->commands.push_back(TaskCommand{code, b, p, c, data});
  // The task thread is the only waiter and waits only on an empty queue. A
  // push while it is busy, or once it has been woken, needs no wake-up; nor
  // do received bytes while it waits with a bound (see QueueWaiter).
  if (task->queueWaiter == kWaiterUnbounded ||
      (task->queueWaiter == kWaiterBounded && !IsReceivedBytes(code, b))) {
    task->queueWaiter = kWaiterBusy;
    task->queueChanged.NotifyOne();
  }
  return 1;
}

TaskCommand TakeCommand(DownloadTask* task) {
  platform::MutexLock guard(task->queueLock);
  if (task->commands.empty()) return TaskCommand{};
  TaskCommand command = task->commands.front();
  task->commands.pop_front();
  return command;
}

void DiscardCommands(DownloadTask* task) {
  CommandQueue dropped;
  {
    platform::MutexLock guard(task->queueLock);
    dropped.swap(task->commands);
  }
  for (const TaskCommand& command : dropped) ReleaseCommand(command);
}

void CloseTaskFile(DownloadTask* task) {
  platform::MutexLock guard(task->fileLock);
  if (task->viewState.load() != kViewMapped) return;
  // What a saved table claims must be on the disk before anyone saves it. A
  // complete file is not continued later: nothing waits for its bytes to
  // reach the disk (the system writes them back on its own time).
  bool complete = task->segments.SumDone() == int64_t{task->totalSize.load()};
  if (task->resumable && !complete) task->flushedAtClose = platform::FlushMappedFile(task->file);
  platform::CloseMappedFile(task->file);
  task->viewState = kViewClosed;
}

std::string TaskWorkPath(DownloadTask* task) {
  return TaskLocalPath(task) + task->resume.workSuffix;
}

void SetStartingDone(DownloadTask* task, int32_t bytes) {
  platform::MutexLock guard(task->progressLock);
  task->doneLength = bytes;
}

int32_t EnterActiveConnection(DownloadTask* task) {
  platform::MutexLock guard(task->connections.countLock);
  if (task->connections.starting > 0) --task->connections.starting;
  return ++task->connections.active;
}

void LeaveActiveConnection(DownloadTask* task) {
  bool last;
  {
    platform::MutexLock guard(task->connections.countLock);
    --task->connections.active;
    last = task->connections.active + task->connections.starting == 0;
    task->connections.countChanged.NotifyAll();
  }
  if (last) QueueCommand(task, CmdCloseFile, 0, 0, 0, 0);
}

int32_t ActiveConnections(DownloadTask* task) {
  platform::MutexLock guard(task->connections.countLock);
  return task->connections.active + task->connections.starting;
}

int32_t AdoptFirstSegment(DownloadTask* task, Connection* connection, int32_t size,
                          int32_t segments) {
  int32_t built =
      task->segments.BuildAndAdoptFirst(size, segments, connection->threadId.load(), connection);
  Segment first = task->segments.At(0);
  connection->segmentIndex = 0;
  connection->rangeStart = first.start;
  connection->rangeLength = first.length;
  return std::max(0, built - 1);
}

void SetWorkerForTesting(WorkerFn worker) {
  g_testWorker = worker;
}

void SetThreadStartFailsForTesting(bool fails) {
  g_threadStartFails = fails;
}

std::shared_ptr<DownloadTask> CreateTask(const TaskParam& param, const UrlParts& url) {
  auto task = std::make_shared<DownloadTask>();
  task->protocol = url.type;
  task->steps = StepsForUrlType(url.type);
  task->port = url.port;
  task->options = param.Options;
  SetTaskLocalPath(task.get(), param.SavePath != nullptr ? param.SavePath : "");
  task->speedLimit = param.SpeedLimit;
  task->connectTimeout = param.ConnectTimeout;
  task->sendTimeout = param.SendTimeout;
  task->receiveTimeout = param.ReceiveTimeout;
  task->stopWait = param.StopWait;
  task->readBlockSize = param.ReadBlockSize;
  task->largestReceive = param.ReadBlockSize;
  task->sendBlockSize = param.SendBlockSize;
  task->connectionCount = std::max<int32_t>(param.ConnectionCount, 1);
  task->messageCallback = param.MessageCallback;
  task->eventCallback = param.EventCallback;
  task->speedShare = param.SpeedLimit;
  InitConnectionList(task->connections);
  // The queue exists, and accepts, before the thread starts.
  task->running = 1;
  return task;
}

bool StartTaskThread(const std::shared_ptr<DownloadTask>& task) {
  // Queued here rather than on the thread, so that an AddConnection that
  // comes right after StartTask still finds the first connection's request
  // ahead of it.
  QueueCommand(task.get(), CmdAddConnection, reinterpret_cast<intptr_t>(task.get()),
               task->connectionCount, 0, 0);
  {
    platform::MutexLock guard(g_threadsLock);
    ++g_taskThreads;
  }
  try {
    std::thread(RunTaskThread, task).detach();
  } catch (...) {
    DiscardCommands(task.get());
    platform::MutexLock guard(g_threadsLock);
    --g_taskThreads;
    g_threadsChanged.NotifyAll();
    return false;
  }
  return true;
}

void StopTask(DownloadTask* task) {
  task->stoppingMarker = kStoppingMarkerSet;
  task->stopFlag = kStopFlagSet;
  StopAllConnections(task->connections);
  int32_t steps = std::max<int32_t>(task->stopWait, 0) / 20;
  if (steps > 0) {
    ConnectionList& list = task->connections;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(steps * 20);
    platform::MutexLock guard(list.countLock);
    while (list.active + list.starting != 0) {
      if (!list.countChanged.WaitUntil(list.countLock, deadline)) break;
    }
  }
  QueueCommand(task, CmdCloseFile, 0, 0, 0, 0);
}

DownloadTask* FinishingTask() {
  return t_finishing;
}

bool WaitForTaskThreads(int32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  platform::MutexLock guard(g_threadsLock);
  while (g_taskThreads != 0) {
    if (!g_threadsChanged.WaitUntil(g_threadsLock, deadline)) return g_taskThreads == 0;
  }
  return true;
}

}  // namespace dl
