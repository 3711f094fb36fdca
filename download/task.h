// The task engine: one DownloadTask per started download, its command queue
// and task thread, the segment table, and the connection list.
//
// This header is the contract between the engine core, the worker and the
// protocol parts (HTTP, FTP). The engine core may add fields; the ones named
// here are used by the protocol parts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/connection.h"
#include "download/engine.h"
#include "download/protocol.h"
#include "download/protocol_types.h"
#include "download/segment_table.h"
#include "platform/mapped_file.h"
#include "platform/mutex.h"

namespace platform {
class TlsTrust;
}

namespace dl {

// ---------------------------------------------------------------- commands

enum CommandCode : int32_t {
  CmdExit = 1,
  CmdShutdown = 2,
  CmdAddConnection = 4,
  CmdStatusMessage = 9,
  CmdCloseFile = 18,
  CmdRaiseEvent = 21,
};

// One command of a task's queue: a code and four argument words.
struct TaskCommand {
  int32_t code = 0;
  intptr_t b = 0;
  intptr_t p = 0;
  intptr_t c = 0;
  intptr_t data = 0;
};

// The commands of a task, oldest first: a ring that grows by doubling and
// never shrinks, so that a steady stream of commands (one per receive)
// allocates nothing once it has room for the most that wait at a time.
class CommandQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const TaskCommand& front() const { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }
  void push_back(const TaskCommand& command) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = command;
    ++count_;
  }
  void swap(CommandQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

  class const_iterator {
   public:
    const_iterator(const CommandQueue* queue, size_t index) : queue_(queue), index_(index) {}
    const TaskCommand& operator*() const { return queue_->At(index_); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

   private:
    const CommandQueue* queue_;
    size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  const TaskCommand& At(size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  void Grow() {
    // A power of two, so that positions wrap with a mask.
    std::vector<TaskCommand> larger(slots_.empty() ? 64 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) larger[i] = At(i);
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<TaskCommand> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct StatusMessage {
  int32_t kind = 0;
  std::string timeStamp;  // at most 127 characters
  std::string text;
};

// "%d年%d月%d日" then the time with trailing zero parts left off.
std::string FormatTimeStamp(int year, int month, int day, int hour, int minute, int second);

// ---------------------------------------------------------------- task

enum ViewState : int32_t { kViewNone = 0, kViewMapped = 1, kViewFailed = 2, kViewClosed = 3 };

enum Protocol : int32_t { kProtoHttp = 1, kProtoFtp = 2, kProtoMms = 3, kProtoRtsp = 4 };

// Values of a task's life flags.
enum TaskStateValue : int32_t {
  kTaskEnded = 0,  // the task thread has taken its last step
  kTaskLive = 1,   // from creation until then
};
enum StopFlagValue : int32_t {
  kStopFlagClear = 0,
  kStopFlagSet = 1,  // Cancel has begun: connections end at their next check
};
enum StoppingMarkerValue : int32_t {
  kStoppingMarkerClear = 0,
  kStoppingMarkerSet = 4,  // Cancel has begun: the task loop starts no connection
};

// The task's Connection records with the count of connections whose worker
// runs. Only the task thread adds and removes records; any thread may walk
// them under `lock`. Never hold either lock while joining a worker.
struct ConnectionList {
  platform::Mutex lock;
  std::vector<Connection*> records GUARDED_BY(lock);  // oldest first
  platform::Mutex countLock;
  platform::CondVar countChanged;  // signalled when active + starting drops
  int32_t active GUARDED_BY(countLock) = 0;
  // Threads the task loop has started whose worker has not registered yet.
  // They count as running, so that the last registered connection to end
  // does not close the file under a connection that is about to begin.
  int32_t starting GUARDED_BY(countLock) = 0;
};

// How the task thread waits for a command. Received bytes come once per
// receive, and the thread that waits for them with a bound (for at most
// kReceivedBytesDelayMs) is not woken by each of them: it takes them all when
// the bound passes. Every other command wakes it at once.
enum QueueWaiter : int32_t { kWaiterBusy = 0, kWaiterBounded = 1, kWaiterUnbounded = 2 };
inline constexpr int32_t kReceivedBytesDelayMs = 10;

struct DownloadTask {
  DownloadTask() = default;
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;
  // Frees what a task that never ran (or already released) still holds.
  ~DownloadTask();

  // life: single words written by one side and polled by the other
  std::atomic<int32_t> taskState{kTaskLive};
  std::atomic<int32_t> stopFlag{kStopFlagClear};
  std::atomic<int32_t> stoppingMarker{kStoppingMarkerClear};
  int32_t protocol = 0;
  // The protocol's steps, chosen from the address when the task is created.
  const ProtocolSteps* steps = nullptr;
  int32_t options = 0;

  // progress; the progress lock also guards each connection's receivedBytes
  platform::Mutex progressLock;
  std::atomic<int32_t> totalSize{0};
  int32_t doneLength GUARDED_BY(progressLock) = 0;
  int32_t speedCounter GUARDED_BY(progressLock) = 0;
  std::atomic<int32_t> sizeAnnounced{0};

  // copies of the TaskParam
  int32_t speedLimit = 0;
  int32_t connectTimeout = 0;
  int32_t sendTimeout = 0;
  int32_t receiveTimeout = 0;
  int32_t stopWait = 0;
  int32_t readBlockSize = 0;   // bounds a request
  int32_t largestReceive = 0;  // bounds a single receive
  int32_t sendBlockSize = 0;
  int32_t connectionCount = 1;
  MessageCallbackFn messageCallback = nullptr;
  EventCallbackFn eventCallback = nullptr;
  std::atomic<int32_t> speedShare{0};

  // file
  platform::Mutex pathLock;
  std::string localPath GUARDED_BY(pathLock);
  // The mapping of the whole target file. `file` is written by the first
  // connection before it raises SizeKnown and closed by the task thread only
  // after every connection thread has been joined or has ended.
  platform::MappedFile file;
  std::atomic<int32_t> viewState{kViewNone};
  // Held while the file is closed and while SaveableSegments flushes it, so
  // that a flush from the caller's thread never meets a closed file.
  platform::Mutex fileLock;
  // A resumable task (StartResumableTask): the work file's suffix and the
  // caller's hook. Its file is flushed before it is closed.
  ResumeOptions resume;
  bool resumable = false;
  std::atomic<bool> flushedAtClose{false};

  // back-reference to the caller's handle, cleared when the task ends;
  // ownerLock is taken before owner->lock
  platform::Mutex ownerLock;
  Download* owner GUARDED_BY(ownerLock) = nullptr;
  // The handle that Cancel detached the task from: inside the task's
  // TaskFinished call, DoneLength and LocalPath on it still answer for the
  // task (see FinishingTask).
  Download* cancelledFrom GUARDED_BY(ownerLock) = nullptr;

  // queue
  platform::Mutex queueLock;
  platform::CondVar queueChanged;  // the task thread waits on it for a command
  CommandQueue commands GUARDED_BY(queueLock);
  // How the task thread waits on the empty queue.
  int32_t queueWaiter GUARDED_BY(queueLock) = 0;  // a QueueWaiter
  // Task thread only: the last command it took was received bytes.
  bool receiving = false;
  std::atomic<int32_t> running{0};  // 1 while the task loop accepts commands
  std::atomic<int32_t> closed{0};   // 1 once a shutdown refuses new commands

  // connections
  ConnectionList connections;
  int32_t threadsStarted = 0;  // task thread only
  bool fileClosing = false;    // task thread only: CmdCloseFile taken, no new connections

  // protocols
  HttpTaskInfo http;
  FtpTaskInfo ftp;
  std::string serverAddress;  // dotted IPv4, written by the first connection
  uint16_t serverPort = 0;
  // Trust anchors and TLS session cache of an https task, made by the first
  // connection before any other exists; the segment connections resume its
  // session.
  std::shared_ptr<platform::TlsTrust> tls;
  uint16_t port = 0;                     // from the parsed address
  std::string streamAddress;             // mms and rtsp
  int32_t packetSize = 0;                // mms: the split unit
  std::atomic<int32_t> noMoreSplits{0};  // set when the server ignores Range
  // The probe's answer said the server serves no ranges (Accept-Ranges: none).
  std::atomic<bool> rangesRefused{false};
  // Set while a continued task's first range request is out: an answer with
  // the whole file then starts the download over from offset 0.
  std::atomic<bool> continuing{false};

  SegmentTable segments;
};

// Queues a command; 1 queued, 0 refused (queue closed or loop stopped).
int QueueCommand(DownloadTask* task, int32_t code, intptr_t b, intptr_t p, intptr_t c,
                 intptr_t data) EXCLUDES(task->queueLock);
// Queues CmdRaiseEvent with b = code. For SizeKnown pass 0 as `third`: the
// task loop hands the callback the local path as it stands when delivered.
void RaiseEvent(DownloadTask* task, int32_t code, intptr_t first, intptr_t second, intptr_t third);
// The oldest command, removed; code 0 when the queue is empty.
TaskCommand TakeCommand(DownloadTask* task) EXCLUDES(task->queueLock);
// Drops every queued command, releasing the records they carry.
void DiscardCommands(DownloadTask* task) EXCLUDES(task->queueLock);
// Adds `bytes` received by `connection` to the task's done length and speed
// counter and to the connection's byte count, under the progress lock.
void AddReceivedBytes(DownloadTask* task, Connection* connection, int32_t bytes)
    EXCLUDES(task->progressLock);
// Bytes that came with a protocol reply: done length and the connection's
// count, not the speed counter.
void AddCarriedBytes(DownloadTask* task, Connection* connection, int32_t bytes)
    EXCLUDES(task->progressLock);
// True while the task loop accepts commands.
bool TaskLoopRunning(const DownloadTask* task);

// The worker's registration, its first step: increments the active count
// and gives the new count (the connection's ordinal).
int32_t EnterActiveConnection(DownloadTask* task) EXCLUDES(task->connections.countLock);
// Decrements the active count; the connection that leaves none running (nor
// any started but not yet registered) queues CmdCloseFile (test and
// decrement under one lock, so exactly one does).
void LeaveActiveConnection(DownloadTask* task) EXCLUDES(task->connections.countLock);
// Running connections, those started but not yet registered included.
int32_t ActiveConnections(DownloadTask* task) EXCLUDES(task->connections.countLock);
// The first connection's last open step: builds the task's segment table of
// `segments` over `size` bytes, gives segment 0 to `connection` and gives the
// number of further connections the table has work for.
int32_t AdoptFirstSegment(DownloadTask* task, Connection* connection, int32_t size,
                          int32_t segments);

// Builds a task from the caller's parameters (already normalised by
// StartTask) and the parsed address; its thread is not started yet.
std::shared_ptr<DownloadTask> CreateTask(const TaskParam& param, const UrlParts& url);
// Starts the task thread; false when it cannot be started.
bool StartTaskThread(const std::shared_ptr<DownloadTask>& task);
// The task whose TaskFinished event this thread is raising, or nullptr.
DownloadTask* FinishingTask();
// Cancel's stop sequence: marks the task stopping, asks every connection to
// stop, waits up to StopWait for them to end and queues CmdCloseFile.
void StopTask(DownloadTask* task) EXCLUDES(task->connections.lock, task->connections.countLock);
// Waits until every task thread of the process has ended; false on time-out.
bool WaitForTaskThreads(int32_t timeoutMs);

// ---------------------------------------------------------------- connections

// A zero-filled record with run state ended, added to `list` when one is
// given. Only the task thread creates connections.
Connection* NewConnection(ConnectionList* list, int32_t rangeStart, int32_t rangeLength)
    EXCLUDES(list->lock);
// Closes the connection's sockets (under its socketLock) and frees its buffer
// and protocol texts; the record stays. The worker calls it when it ends.
void ReleaseConnection(Connection* connection) EXCLUDES(connection->socketLock);
// 1 when the connection was in the list and is now freed, else 0.
int RemoveConnection(ConnectionList& list, Connection* connection) EXCLUDES(list.lock);
// Every running connection is asked to stop (run state running -> asked).
void StopAllConnections(ConnectionList& list) EXCLUDES(list.lock);
// Operations of the list that the task's own stop path does not use: at the
// close it cuts every connection off with JoinAllConnections, and end events
// raised then would be dropped. They serve a caller that ends connections
// while the task goes on.
//
// 1 when the connection is in the list, else 0.
int HasConnection(ConnectionList& list, Connection* connection) EXCLUDES(list.lock);
// Cuts a listed connection's worker off: asks it to stop, shuts its sockets
// down so that a blocked call returns, and joins its thread. No thread is
// killed; a connection that is not in the list is left alone.
void KillConnectionThread(ConnectionList& list, Connection* connection) EXCLUDES(list.lock);
// Cuts off every connection whose worker is still running and raises
// ConnectionEnded for each with the position of its segment.
void KillAllConnections(DownloadTask* task, ConnectionList& list) EXCLUDES(list.lock);
void InitConnectionList(ConnectionList& list) EXCLUDES(list.lock);
// Joins what is left and frees every record.
void ReleaseConnectionList(ConnectionList& list) EXCLUDES(list.lock);
// Cuts off every connection that still has a thread, whatever its state.
void JoinAllConnections(ConnectionList& list) EXCLUDES(list.lock);
// Shuts down the sockets a connection holds, under its socketLock.
void ShutdownConnectionSockets(Connection* connection) EXCLUDES(connection->socketLock);
// Closes the socket in `slot` and stores `replacement`, under the
// connection's socketLock, so that a cut-off from the task thread never
// meets a freed socket.
void ReplaceConnectionSocket(Connection* connection, SocketSlot slot, Socket* replacement)
    EXCLUDES(connection->socketLock);

// The connection worker: runs on the connection's own thread, started by the
// task loop's CmdAddConnection. The task thread owns `connection->thread` and
// joins it; the worker never detaches or touches it.
void ConnectionWorker(Connection* connection);
// Tests replace the worker that the task loop starts; nullptr restores it.
using WorkerFn = void (*)(Connection* connection);
void SetWorkerForTesting(WorkerFn worker);
// Tests make every connection thread fail to start, as when the system has
// no thread to give.
void SetThreadStartFailsForTesting(bool fails);

// Unmaps and closes the task's file (flushed first for a resumable task).
void CloseTaskFile(DownloadTask* task) EXCLUDES(task->fileLock);
// The file the task writes: the local path with the work suffix.
std::string TaskWorkPath(DownloadTask* task) EXCLUDES(task->pathLock);
// A continued task's done length starts at the bytes its saved table holds.
void SetStartingDone(DownloadTask* task, int32_t bytes) EXCLUDES(task->progressLock);

std::string TaskLocalPath(DownloadTask* task) EXCLUDES(task->pathLock);
void SetTaskLocalPath(DownloadTask* task, const std::string& path) EXCLUDES(task->pathLock);

}  // namespace dl
