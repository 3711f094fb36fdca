// The task engine: one DownloadTask per started download, its command queue
// and task thread, the segment table, and the connection list.
//
// This header is the contract between the engine core, the worker and the
// protocol parts (HTTP, FTP). The engine core may add fields; the ones named
// here are used by the protocol parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "download/connection.h"
#include "download/engine.h"
#include "download/protocol_types.h"
#include "platform/mapped_file.h"

namespace dl {

// ---------------------------------------------------------------- segments

struct Segment {
  int32_t inUse = 0;
  uint32_t ownerThread = 0;
  int32_t start = 0;
  int32_t length = 0;
  int32_t done = 0;
  Connection* owner = nullptr;
};

// Byte ranges of the target file. Guarded by its own lock: the task loop splits
// and grows it while connection threads read borders and add to done, so
// callers go through the functions below and never keep a pointer into it.
struct SegmentTable {
  mutable std::mutex lock;
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t fileSize = 0;
  std::vector<Segment> slots;  // size() == capacity
};

void BuildSegments(SegmentTable& table, int32_t size, int32_t first, int32_t n, int32_t unit);
// Index for a new connection, -1 without a table, -2 when nothing is worth splitting.
int SplitForNewConnection(SegmentTable& table, int32_t unit, int32_t bufferSize);
int FirstFreeSegment(SegmentTable& table);
int64_t SumDone(const SegmentTable& table);
bool HasSegments(const SegmentTable& table);
// A copy of the segment at `index` (a zeroed Segment when out of range).
Segment SegmentAt(const SegmentTable& table, int index);
// Marks the segment in use by `thread` and `owner`.
void ClaimSegment(SegmentTable& table, int index, uint32_t thread, Connection* owner);
void SetSegmentOwnerThread(SegmentTable& table, int index, uint32_t thread);
void AddSegmentDone(SegmentTable& table, int index, int32_t bytes);
// Clears in use, owner thread and owner connection.
void ReleaseSegment(SegmentTable& table, int index);

// ---------------------------------------------------------------- commands

enum CommandCode : int32_t {
  CmdExit = 1,
  CmdShutdown = 2,
  CmdAddConnection = 4,
  CmdStatusMessage = 9,
  CmdCloseFile = 18,
  CmdRaiseEvent = 21,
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

struct DownloadTask {
  // life
  std::atomic<int32_t> taskState{1};
  std::atomic<int32_t> stopFlag{0};
  std::atomic<int32_t> stoppingMarker{0};
  int32_t protocol = 0;
  int32_t options = 0;

  // progress, guarded by progressLock
  std::mutex progressLock;
  std::atomic<int32_t> totalSize{0};
  int32_t doneLength = 0;
  int32_t speedCounter = 0;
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
  std::mutex pathLock;  // guards localPath
  std::string localPath;

  // protocols
  HttpTaskInfo http;
  FtpTaskInfo ftp;
  std::string serverAddress;  // dotted IPv4, written by the first connection
  uint16_t serverPort = 0;
  std::atomic<int32_t> noMoreSplits{0};  // set when the server ignores Range

  SegmentTable segments;
};

// Queues a command; 1 queued, 0 refused (queue closed or loop stopped).
int QueueCommand(DownloadTask* task, int32_t code, intptr_t b, intptr_t p, intptr_t c,
                 intptr_t data);
// Queues CmdRaiseEvent with b = code.
void RaiseEvent(DownloadTask* task, int32_t code, intptr_t first, intptr_t second, intptr_t third);
// Adds `bytes` received by `connection` to the task's done length and speed
// counter and to the connection's byte count, under the progress lock.
void AddReceivedBytes(DownloadTask* task, Connection* connection, int32_t bytes);
// True while the task loop accepts commands.
bool TaskLoopRunning(const DownloadTask* task);

// The connection worker: runs on the connection's own thread, started by the
// task loop's CmdAddConnection.
void ConnectionWorker(Connection* connection);
// Tests replace the worker that the task loop starts; nullptr restores it.
using WorkerFn = void (*)(Connection* connection);
void SetWorkerForTesting(WorkerFn worker);

std::string TaskLocalPath(DownloadTask* task);
void SetTaskLocalPath(DownloadTask* task, const std::string& path);

}  // namespace dl
