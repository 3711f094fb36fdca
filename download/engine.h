// The download engine's public face: the task parameters, the Download handle,
// the engine-wide settings, the event codes and the seven public operations.
// The caller fills a TaskParam, starts a task on a Download and learns
// everything through the task's EventCallback and MessageCallback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/segment_table.h"
#include "platform/mutex.h"

namespace dl {

struct DownloadTask;
struct Connection;

// Codes passed to EventCallback, with their three values:
//   SizeKnown          (task, total size, local path as const char*)
//   TaskFinished       (task, total size or SumDone when cancelled, 0)
//   ConnectionStarted  (connection, 0, 0)
//   SegmentStarted     (connection, start offset, segment end)
//   SegmentSwitched    (connection, start offset, segment end)
//   ConnectionEnded    (connection, start + done of its last segment, 0)
//   ConnectionFailed   (connection, start + done of its last segment, 0)
//   BytesReceived      (connection, bytes received, 0)
//   FileExists         (size of the existing file, total size, 0) -> 0 rename, 1 give up, 2 keep
//   path
enum TaskEvent : int32_t {
  SizeKnown = 3,
  TaskFinished = 4,
  ConnectionStarted = 5,
  SegmentStarted = 6,
  SegmentSwitched = 7,
  ConnectionEnded = 8,
  ConnectionFailed = 9,
  BytesReceived = 16,
  FileExists = 18,
};

// Status message kinds.
enum StatusKind : int32_t {
  kStatusProgress = 0,
  kStatusCommand = 1,
  kStatusReply = 2,
  kStatusError = 3,
};

using EventCallbackFn = intptr_t (*)(int32_t code, intptr_t first, intptr_t second, intptr_t third,
                                     DownloadTask* task);
using MessageCallbackFn = void (*)(Connection* connection, const char* timeStamp, const char* text,
                                   int32_t kind, DownloadTask* task);

// The caller's parameters of one download: 20 members in this order. Texts
// are owned by the caller and may be null; StartTask copies everything.
struct TaskParam {
  int32_t Options;                    // 1  option bits; StartTask ORs in 0x1000
  const char* Address;                // 2  http, ftp, mms or rtsp address
  const char* SavePath;               // 3  folder ending in the separator, or a file path
  const char* UserName;               // 4  FTP user; null: "anonymous"
  const char* Password;               // 5  FTP password; null: the default anonymous password
  int32_t ConnectionCount;            // 6  connections wanted at the start (below 1 counts as 1)
  int32_t SpeedLimit;                 // 7  bytes per second for the whole task; 0: none
  int32_t ConnectTimeout;             // 8  ms
  int32_t SendTimeout;                // 9  ms
  int32_t ReceiveTimeout;             // 10 ms
  int32_t StopWait;                   // 11 ms that Cancel waits for connections to end
  int32_t ReadBlockSize;              // 12 bytes per receive while SpeedLimit is 0
  int32_t SendBlockSize;              // 13 upload only
  MessageCallbackFn MessageCallback;  // 14
  EventCallbackFn EventCallback;      // 15
  const char* UploadName;             // 16 upload only
  int32_t TransferMode;               // 17 FTP: 1 binary, 2 ASCII, 3 by BinaryExtensions
  const char* BinaryExtensions;       // 18 ".exe|.zip|..."
  const char* ProxyServer;            // 19 HTTP proxy "host[:port]"; null or "": none
  const char* Referer;                // 20 HTTP Referer; null: the address up to its last "/"
};

// A record that works as it stands once Address and SavePath are set: one
// connection, no speed limit, 20-second time-outs, a 1-second stop wait,
// 20480-byte reads, 1024-byte sends, binary FTP transfers, no options, no
// callbacks and no other texts. (A zero-filled record has a 0 receive
// time-out, which fails the first wait for data.)
inline TaskParam TaskParamDefaults() {
  TaskParam p{};
  p.ConnectionCount = 1;
  p.ConnectTimeout = 20000;
  p.SendTimeout = 20000;
  p.ReceiveTimeout = 20000;
  p.StopWait = 1000;
  p.ReadBlockSize = 20480;
  p.SendBlockSize = 1024;
  p.TransferMode = 1;
  return p;
}

// Option bit: create the task but do not start its thread.
inline constexpr int32_t kOptionCreateOnly = 0x2000;
// Direction bits ORed in by StartTask.
inline constexpr int32_t kOptionDownload = 0x1000;

// The caller's handle to at most one live task.
struct Download {
  Download() = default;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download();

  // Taken after the task's ownerLock when both are held.
  platform::Mutex lock;
  std::shared_ptr<DownloadTask> task GUARDED_BY(lock);  // the live task, or empty
};

// Process-wide settings; 0 in a setting means its default, restored by every
// public operation before it does anything else.
inline constexpr int32_t kDefaultBufferSize = 20480;
inline constexpr int32_t kDefaultRetryWait = 5000;
inline constexpr int32_t kDefaultRetryCount = 999;
struct EngineSettings {
  std::atomic<int32_t> BufferSize{kDefaultBufferSize};
  std::atomic<int32_t> RetryWait{kDefaultRetryWait};
  std::atomic<int32_t> RetryCount{kDefaultRetryCount};
};

EngineSettings& Settings();
// Puts the default back into every setting that holds 0.
void RestoreDefaultSettings();
// The settings as they are used: one that holds 0 (or a negative value, which
// no setting can mean) reads as its default, so a SetEngineOptions(0, ...)
// while a task runs never gives a worker a 0.
int32_t CurrentBufferSize();
int32_t CurrentRetryWait();
int32_t CurrentRetryCount();

// The default anonymous FTP password (a setting of the engine).
std::string DefaultAnonymousPassword();
void SetDefaultAnonymousPassword(const std::string& password);

// A PEM file of trust anchors that https:// tasks accept besides the
// system's store (an empty text: none). Read when a task first needs TLS.
// There is deliberately no setting that turns verification off.
std::string ExtraTrustAnchorFile();
void SetExtraTrustAnchorFile(const std::string& path);

// The seven public operations.
int SetEngineOptions(int32_t bufferSize, int32_t retryWait, int32_t retryCount);
int StartTask(Download& download, const TaskParam& param);
std::string LocalPath(Download& download);
int AddConnection(Download& download);
int32_t DoneLength(Download& download);
int32_t TakeSpeedSample(Download& download);
void Cancel(Download& download);

// ---------------------------------------------------------------- continuing

// What the first connection of a resumable task has learnt once the file's
// name is final (after the same-name rule), for the caller's ResumeHook.
struct ResumeQuery {
  const char* localPath = "";  // the file's name (the work file adds the suffix)
  int32_t size = 0;            // the server's size
  // The server's validator of the file (a strong ETag, else Last-Modified),
  // "" when it gave none; hasValidators is false for a protocol that has
  // none (FTP), where only the size can tell a changed file.
  const char* validator = "";
  bool hasValidators = false;
  // False when the server can only send the file from its start (it said
  // so, Accept-Ranges: none, or the protocol has no way to start later).
  bool canContinue = false;
};

enum class ResumeAction : int32_t {
  kStartOver,  // a new work file at its full size
  kContinue,   // the work file exists: fetch what `segments` lacks
  kGiveUp,     // end the task without a file
};

struct ResumePlan {
  ResumeAction action = ResumeAction::kStartOver;
  // kContinue: the saved table over the query's size (ValidSavedTable).
  std::vector<SavedSegment> segments;
};

// Runs on the first connection's thread, as FileExists does; the task waits
// for its answer.
using ResumeHookFn = ResumePlan (*)(const ResumeQuery& query, void* context);

// A continued task found that the server does not serve ranges after all
// (it answered the first range request with the whole file): the task goes
// on from offset 0, over one connection, writing over the work file. Called
// on that connection's thread once the table has started over (every
// SaveableSegments from then on gives the new one) and before any byte of
// the new answer is written: a state saved earlier is to be dropped then.
// `reason` says why, in English.
using StartOverFn = void (*)(const char* reason, void* context);

struct ResumeOptions {
  // The file written is the local path with this suffix (say ".part"); the
  // caller renames it once the download is complete.
  std::string workSuffix;
  ResumeHookFn hook = nullptr;  // none: every task starts over
  StartOverFn startedOver = nullptr;
  void* context = nullptr;  // given to both
};

// StartTask for a download that can be continued later: the work file
// carries `resume.workSuffix`, the hook decides whether an earlier work
// file goes on, and SaveableSegments may be asked for the table.
int StartResumableTask(Download& download, const TaskParam& param, const ResumeOptions& resume);

// The segment table of a resumable task as far as it is on the disk for
// certain: the table is read first, then every byte written so far is
// flushed, so no segment claims a byte that a crash could lose. Works while
// the file is open and, once it is closed (flushed then), until the task is
// released, inside TaskFinished too. 1 with `out` filled; 0 when there is no
// such task, no table or file yet, or the flush failed, and once the file
// closed complete (it is not flushed then: a complete file needs no state).
int SaveableSegments(Download& download, std::vector<SavedSegment>& out);

}  // namespace dl
