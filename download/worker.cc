// The connection worker: one per connection, on the connection's own thread.
// It registers the connection, opens it through the protocol's open steps,
// creates the target file for the first connection, receives into its buffer
// under the speed limit, writes whole buffers into the mapped file and moves
// on to the next segment until none is left.
#include "download/worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "download/messages.h"
#include "download/mystrlib.h"
#include "download/task.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"

namespace dl {

namespace {

// Written pages are handed back to the system in runs of this size, so that
// the hint costs one call per megabyte rather than one per buffer.
constexpr int64_t kReleaseRun = 1 << 20;

bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && platform::IsPathSeparator(path.back());
}

enum class Step { kTransfer, kRetry, kNextPiece, kNextSegment, kEnd };

class Worker {
 public:
  explicit Worker(Connection* connection)
      : c_(connection), task_(connection->task), steps_(*connection->task->steps) {}

  void Run() {
    c_->threadId = platform::CurrentThreadId();
    c_->runState = kRunRunning;
    // A stop that came before the worker registered must still be seen.
    if (task_->stopFlag.load() == kStopFlagSet) c_->runState = kRunAskedToStop;
    ordinal_ = EnterActiveConnection(task_);
    c_->number = ordinal_;
    retriesLeft_ = CurrentRetryCount();
    RaiseEvent(task_, ConnectionStarted, reinterpret_cast<intptr_t>(c_), 0, 0);

    bufferSize_ = CurrentBufferSize();
    // An answer's header and the body bytes after it fill at most the header
    // area; the buffer always has room for them.
    capacity_ = std::max<int32_t>(bufferSize_, static_cast<int32_t>(kAnswerArea));
    delete[] c_->buffer;
    c_->buffer = new char[static_cast<size_t>(capacity_)];
    c_->bufferSize = bufferSize_;
    segment_ = c_->rangeStart == kProbeMarker ? -1 : c_->segmentIndex;

    Step step = c_->rangeStart == kProbeMarker ? FirstConnection() : SegmentSteps();
    while (step != Step::kEnd) {
      switch (step) {
        case Step::kTransfer:
          step = Transfer();
          break;
        case Step::kRetry:
          step = SegmentSteps();
          break;
        case Step::kNextPiece:
          step = NextPiece();
          break;
        case Step::kNextSegment:
          step = NextSegment();
          break;
        case Step::kEnd:
          break;
      }
    }
    End();
  }

 private:
  // The retry rule: true when the failed step may run again, after the pause.
  bool Retry() {
    ReplaceConnectionSocket(c_, SocketSlot::kData, nullptr);
    ReplaceConnectionSocket(c_, SocketSlot::kControl, nullptr);
    if (StopRequested(c_)) return false;
    if (retriesLeft_ <= 0 || !TaskLoopRunning(task_)) {
      result_ = ConnectionFailed;
      return false;
    }
    --retriesLeft_;
    // A server that said when to come back is given that long.
    int32_t wait = std::max(CurrentRetryWait(), c_->retryAfterMs);
    c_->retryAfterMs = 0;
    char text[64];
    std::snprintf(text, sizeof text, "等待%d秒后重试", wait / 1000);
    ReportStatus(c_, text, kStatusProgress);
    int32_t steps = std::max(1, wait / 10);
    for (int32_t i = 0; i < steps && !StopRequested(c_); ++i) platform::SleepMs(10);
    return !StopRequested(c_);
  }

  // ------------------------------------------------------------ first
  // connection

  Step FirstConnection() {
    int32_t further = 0;
    while (true) {
      OpenedAnswer answer;
      OpenResult rc = steps_.openFirst(task_, c_, c_->rangeLength, c_->buffer, answer);
      carried_ = rc == OpenResult::kReady ? answer.carried : 0;
      further = answer.further;
      if (rc == OpenResult::kReady) break;
      if (rc == OpenResult::kFailed) {
        result_ = ConnectionFailed;
        return Step::kEnd;
      }
      if (!Retry()) return Step::kEnd;
    }
    segment_ = 0;
    // The probe's answer may be the file from offset 0 onwards, whatever
    // the segment's length: it may read on into segments nobody started.
    wholeFile_ = steps_.firstAnswerIsWholeFile;

    if (!NameFile() || !ResolveSameName()) {
      result_ = ConnectionFailed;
      return Step::kEnd;
    }
    ResumePlan plan = AskResumeHook();
    if (plan.action == ResumeAction::kGiveUp) {
      result_ = ConnectionFailed;
      return Step::kEnd;
    }
    if (plan.action == ResumeAction::kContinue) return ContinueSaved(plan);
    if (!CreateTargetFile()) {
      result_ = ConnectionFailed;
      return Step::kEnd;
    }
    QueueFurther(further);
    return Step::kTransfer;
  }

  void QueueFurther(int32_t further) {
    for (int32_t i = 0; i < further; ++i) {
      QueueCommand(task_, CmdAddConnection, reinterpret_cast<intptr_t>(task_), 1, 0, 0);
    }
  }

  // A resumable task asks its caller whether an earlier work file goes on.
  ResumePlan AskResumeHook() {
    if (!task_->resumable || task_->resume.hook == nullptr) return ResumePlan{};
    std::string path = TaskLocalPath(task_);
    std::optional<std::string> validator;
    if (steps_.validator != nullptr) validator = steps_.validator(task_);
    ResumeQuery query;
    query.localPath = path.c_str();
    query.size = task_->totalSize.load();
    query.validator = validator ? validator->c_str() : "";
    query.hasValidators = validator.has_value();
    query.canContinue = steps_.canSplit(task_) && !task_->rangesRefused.load();
    return task_->resume.hook(query, task_->resume.context);
  }

  // Goes on with the work file from the saved table: the first segment with
  // bytes missing is fetched by this connection with a request of its own
  // (the probe's answer starts at offset 0), the rest by the further
  // connections as asked for.
  Step ContinueSaved(const ResumePlan& plan) {
    int32_t size = task_->totalSize.load();
    platform::Status why;
    if (!task_->segments.BuildFromSaved(size, plan.segments) || !OpenTargetFile(&why)) {
      task_->viewState = kViewFailed;
      ReportStatus(c_, kCreateFileError, kStatusError);
      if (!why.ok()) ReportStatus(c_, why.ToString(), kStatusError);
      result_ = ConnectionFailed;
      return Step::kEnd;
    }
    SetStartingDone(task_, static_cast<int32_t>(task_->segments.SumDone()));
    carried_ = 0;
    wholeFile_ = false;
    ReplaceConnectionSocket(c_, SocketSlot::kData, nullptr);
    ReplaceConnectionSocket(c_, SocketSlot::kControl, nullptr);
    int index = task_->segments.TakeFree(c_->threadId.load(), c_);
    if (index < 0) {
      // Every byte is there already: the transfer finds nothing to fetch.
      segment_ = 0;
      task_->segments.Claim(0, c_->threadId.load(), c_);
      c_->segmentIndex = 0;
      return Step::kTransfer;
    }
    segment_ = index;
    c_->segmentIndex = index;
    Segment s = task_->segments.At(index);
    c_->rangeStart = s.start;
    c_->rangeLength = s.length;
    // The first range request shows whether the server honours ranges; the
    // further connections start only once it has.
    task_->continuing = true;
    Step step = SegmentSteps();
    task_->continuing = false;
    if (step != Step::kTransfer) return step;
    if (fromStart_) {
      StartOver(size);
    } else {
      QueueFurther(std::max(0, task_->connectionCount - 1));
    }
    return step;
  }

  // The server sent the whole file to a continued task's range request: the
  // table starts over as one segment from 0 that this connection holds, and
  // the answer fills it. The caller hears of it once the table has started
  // over and before any byte is written: a table saved from then on claims
  // none of the bytes that the answer writes over.
  void StartOver(int32_t size) {
    task_->segments.BuildFromSaved(size, {SavedSegment{0, size, 0}});
    task_->segments.Claim(0, c_->threadId.load(), c_);
    SetStartingDone(task_, 0);
    segment_ = 0;
    c_->segmentIndex = 0;
    c_->rangeStart = 0;
    c_->rangeLength = size;
    ReportStatus(c_, "服务器不支持断点续传, 从头开始下载", kStatusProgress);
    if (task_->resume.startedOver != nullptr) {
      task_->resume.startedOver(
          "the server ignores ranges (it answered a range request with the whole file)",
          task_->resume.context);
    }
  }

  bool OpenTargetFile(platform::Status* why) {
    platform::CreateFileResult rc =
        platform::OpenMappedFile(TaskWorkPath(task_), task_->totalSize.load(), task_->file, why);
    if (rc != platform::CreateFileResult::kOk) return false;
    task_->viewState = kViewMapped;
    return true;
  }

  bool NameFile() {
    std::string path = TaskLocalPath(task_);
    if (EndsWithSeparator(path)) {
      std::string name = PercentDecode(steps_.remotePath(task_)).value_or("");
      size_t slash = name.rfind('/');
      if (slash != std::string::npos) name.erase(0, slash + 1);
      // An address that ends in "/" names a folder on the server.
      if (name.find_first_not_of('.') == std::string::npos) name = "index.html";
      path += ReplaceControlBytes(name);
      SetTaskLocalPath(task_, path);
    }
    if (path.empty() || path.size() > static_cast<size_t>(platform::kMaxPath)) {
      ReportStatus(c_, kCreateFileError, kStatusError);
      return false;
    }
    return true;
  }

  bool ResolveSameName() {
    std::string path = TaskLocalPath(task_);
    if (!platform::PathExists(path)) return true;
    intptr_t answer = 0;
    if (task_->eventCallback != nullptr) {
      answer = task_->eventCallback(FileExists, static_cast<intptr_t>(platform::FileSize(path)),
                                    task_->totalSize.load(), 0, task_);
    }
    if (answer == 0) {
      size_t cut = path.find_last_of(platform::kPathSeparators);
      std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
      std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
      size_t room = static_cast<size_t>(platform::kMaxPath) + 1 - folder.size();
      for (int i = 0; i < 99; ++i) {
        std::optional<std::string> next = NextFreeName(name, room);
        if (!next) break;
        name = *next;
        if (!platform::PathExists(folder + name)) {
          SetTaskLocalPath(task_, folder + name);
          ReportStatus(c_, Format("发现同名文件, 系统自动更名为%s", (folder + name).c_str()),
                       kStatusProgress);
          return true;
        }
      }
      ReportStatus(c_, "发现同名文件，超过系统自动更名次数", kStatusError);
      return false;
    }
    if (answer == 1) {
      ReportStatus(c_, "发现同名文件, 用户选择放弃下载", kStatusProgress);
      return false;
    }
    if (answer == 2) {
      ReportStatus(c_, Format("发现同名文件, 用户更名为%s", TaskLocalPath(task_).c_str()),
                   kStatusProgress);
      return true;
    }
    return false;
  }

  bool CreateTargetFile() {
    int32_t size = task_->totalSize.load();
    platform::CreateFileResult rc = platform::CreateFileResult::kFailed;
    platform::Status why;
    if (size > 0) rc = platform::CreateMappedFile(TaskWorkPath(task_), size, task_->file, &why);
    if (rc != platform::CreateFileResult::kOk) {
      task_->viewState = kViewFailed;
      ReportStatus(c_, kCreateFileError, kStatusError);
      // The system's own reason follows, for whoever shows the last error.
      if (!why.ok()) ReportStatus(c_, why.ToString(), kStatusError);
      return false;
    }
    task_->viewState = kViewMapped;
    return true;
  }

  // ------------------------------------------------------------ segments

  // Opens the segment at segment_ from start + done. With `reuse` the
  // request goes out on the socket the last answer left open; when that
  // fails (a server may close an idle connection at any time), a new
  // connection follows at once, without counting as a retry.
  Step SegmentSteps(bool reuse = false) {
    wholeFile_ = false;
    while (true) {
      task_->segments.SetOwnerThread(segment_, c_->threadId.load());
      OpenedAnswer answer;
      OpenResult rc = steps_.openSegment(task_, c_, c_->buffer, answer, reuse);
      carried_ = rc == OpenResult::kReady ? answer.carried : 0;
      wholeFile_ = answer.wholeFile;
      fromStart_ = answer.fromStart;
      answerEnd_ = answer.end;
      answerReusable_ = answer.reusable;
      if (rc == OpenResult::kReady && (answer.skip <= 0 || PassOver(answer.skip))) {
        return Step::kTransfer;
      }
      if (rc == OpenResult::kReady) rc = OpenResult::kRetry;
      if (rc == OpenResult::kFailed) {
        result_ = ConnectionFailed;
        return Step::kEnd;
      }
      if (reuse && !StopRequested(c_) && TaskLoopRunning(task_)) {
        reuse = false;
        continue;
      }
      if (!Retry()) return Step::kEnd;
    }
  }

  // Passes over the first `count` bytes of the answer, the carried ones
  // first, none of them counted as received. False when the stream fails or
  // a stop comes first.
  bool PassOver(int32_t count) {
    int32_t fromCarried = std::min(count, carried_);
    if (fromCarried > 0) {
      std::memmove(c_->buffer, c_->buffer + fromCarried,
                   static_cast<size_t>(carried_ - fromCarried));
      carried_ -= fromCarried;
      count -= fromCarried;
    }
    while (count > 0) {
      int rc = ReceiveWithTimeout(DataSocket(c_), c_, std::min(count, capacity_), bufferSize_,
                                  task_->receiveTimeout, c_->buffer, nullptr, false, nullptr);
      if (rc < 0) ReportSocketError(c_, rc);
      if (rc <= 0 || StopRequested(c_)) return false;
      count -= rc;
    }
    return true;
  }

  // Whether the last answer has been read to its end on a connection the
  // server keeps open, so that the next request can go out on it.
  bool CanReuse() const { return answerReusable_ && streamPos_ == answerEnd_; }

  // The segment goes on past the end of the last answer: the next request,
  // with no segment event, since the caller sees the same segment go on.
  Step NextPiece() {
    if (!TaskLoopRunning(task_) || StopRequested(c_)) return Step::kEnd;
    pieceGoesOn_ = true;
    return SegmentSteps(CanReuse());
  }

  Step NextSegment() {
    FlushReleasedPages();
    if (!TaskLoopRunning(task_) || StopRequested(c_)) return Step::kEnd;
    if (wholeFile_ && ReadOn()) {
      phase_ = 2;
      carried_ = 0;
      return Step::kTransfer;
    }
    int index = task_->segments.TakeFree(c_->threadId.load(), c_);
    if (index < 0 && task_->noMoreSplits.load() == 0 && steps_.canSplit(task_)) {
      // Nothing free: take the far half of the segment with the most bytes
      // left, so that the tail of the download is not fetched by one
      // connection alone.
      index = task_->segments.SplitForNewConnection(0, bufferSize_);
      if (index >= 0) task_->segments.Claim(index, c_->threadId.load(), c_);
    }
    if (index < 0) return Step::kEnd;
    task_->segments.Release(segment_);
    segment_ = index;
    c_->segmentIndex = index;
    phase_ = 2;
    return SegmentSteps(CanReuse());
  }

  // The socket of an un-ranged answer goes on with the bytes of the segment
  // that follows. Taken when nobody has started it; while a connection is
  // still opening it, wait for that request to show whether the server
  // honours ranges.
  bool ReadOn() {
    int32_t end = SegmentEnd();
    if (streamPos_ != end) return false;
    int32_t waited = 0;
    while (!StopRequested(c_) && TaskLoopRunning(task_)) {
      FollowingSegment next = task_->segments.TakeFollowing(end, c_->threadId.load(), c_);
      if (next.index >= 0) {
        task_->segments.Release(segment_);
        segment_ = next.index;
        c_->segmentIndex = next.index;
        return true;
      }
      if (!next.opening || waited >= std::max(task_->receiveTimeout, 1000)) return false;
      // An opener that already got body bytes has a ranged answer.
      if (next.opener != nullptr) {
        platform::MutexLock guard(task_->progressLock);
        if (next.opener->receivedBytes > 0) return false;
      }
      platform::SleepMs(10);
      waited += 10;
    }
    return false;
  }

  // ------------------------------------------------------------ transfer

  int32_t SegmentEnd() const {
    Segment s = task_->segments.At(segment_);
    return s.start + s.length;
  }

  // Where the bytes of this answer stop counting: the segment's end, or the
  // answer's end before it.
  int32_t ReceiveEnd() const { return std::min(SegmentEnd(), answerEnd_); }

  int32_t Base() const {
    return ReceiveBase(task_->speedLimit, task_->speedShare.load(), task_->readBlockSize,
                       bufferSize_);
  }

  // Writes the buffered bytes into the file at pos_; false when the file is
  // closed, the bytes would not fit or the write fails.
  bool WriteBuffered() {
    int32_t end = SegmentEnd();
    // A split may have moved the border below bytes already received; those
    // belong to the new segment's connection.
    int32_t count = std::min(buffered_, std::max(0, end - pos_));
    if (count > 0) {
      if (task_->viewState.load() != kViewMapped || pos_ < 0 ||
          int64_t{pos_} + count > task_->file.size) {
        return false;
      }
      if (!platform::WriteFileAt(task_->file, pos_, c_->buffer, count)) return false;
      task_->segments.AddDone(segment_, count);
      if (releaseFrom_ < 0) releaseFrom_ = pos_;
      if (int64_t{pos_} + count - releaseFrom_ >= kReleaseRun) {
        platform::ReleaseWrittenPages(task_->file, releaseFrom_,
                                      int64_t{pos_} + count - releaseFrom_);
        releaseFrom_ = pos_ + count;
      }
    }
    pos_ += buffered_;
    buffered_ = 0;
    return true;
  }

  void FlushReleasedPages() {
    if (releaseFrom_ >= 0 && pos_ > releaseFrom_ && task_->viewState.load() == kViewMapped) {
      platform::ReleaseWrittenPages(task_->file, releaseFrom_, pos_ - releaseFrom_);
    }
    releaseFrom_ = -1;
  }

  Step Transfer() {
    Segment s = task_->segments.At(segment_);
    pos_ = s.start + s.done;
    int32_t end = std::min(s.start + s.length, answerEnd_);
    streamPos_ = pos_ + carried_;
    if (!pieceGoesOn_) {
      releaseFrom_ = -1;
      RaiseEvent(task_, phase_ == 1 ? SegmentStarted : SegmentSwitched,
                 reinterpret_cast<intptr_t>(c_), pos_, s.start + s.length);
    }
    pieceGoesOn_ = false;
    // Bytes that came with the reply never run past the segment's end.
    if (carried_ > end - pos_) carried_ = std::max(0, end - pos_);
    if (carried_ > 0) AddCarriedBytes(task_, c_, carried_);
    if (ordinal_ == 1 && task_->sizeAnnounced.exchange(1) == 0) {
      RaiseEvent(task_, SizeKnown, reinterpret_cast<intptr_t>(task_), task_->totalSize.load(), 0);
    }
    buffered_ = carried_;

    int32_t request = FirstRequest(Base(), bufferSize_, buffered_, end - pos_);
    while (true) {
      request = std::min(request, capacity_ - buffered_);
      int32_t n = 0;
      int rc = 0;
      int32_t partial = 0;
      if (request > 0) {
        int32_t base = Base();
        int32_t chunk = std::min(base, bufferSize_);
        uint64_t started = platform::TickMs();
        rc = ReceiveWithTimeout(DataSocket(c_), c_, request, chunk, task_->receiveTimeout,
                                c_->buffer + buffered_, nullptr, true, &partial);
        if (rc >= 0) {
          n = rc;
          uint32_t delay =
              PacingDelayMs(task_->speedLimit != 0 ? Base() : 0, rc, platform::TickMs() - started);
          for (uint32_t slept = 0; slept < delay && !StopRequested(c_); slept += 10) {
            platform::SleepMs(std::min<uint32_t>(10, delay - slept));
          }
        }
      }
      if (rc < 0) return ReceiveFailed(rc, partial);

      if (n + carried_ > 0)
        RaiseEvent(task_, BytesReceived, reinterpret_cast<intptr_t>(c_), n + carried_, 0);
      carried_ = 0;
      buffered_ += n;
      streamPos_ += n;
      end = ReceiveEnd();
      bool stopping = StopRequested(c_);
      if (buffered_ >= bufferSize_ || pos_ + buffered_ >= end || stopping || request == 0) {
        if (!TaskLoopRunning(task_)) return Step::kEnd;
        if (!WriteBuffered()) {
          result_ = ConnectionFailed;
          return Step::kEnd;
        }
        if (!TaskLoopRunning(task_) || StopRequested(c_)) return Step::kEnd;
        if (pos_ >= SegmentEnd()) return Step::kNextSegment;
        end = ReceiveEnd();
        if (pos_ >= end) return Step::kNextPiece;
        if (request == 0) {
          // Nothing was asked for yet bytes are missing: the border moved.
          request = NextRequest(Base(), bufferSize_, buffered_, end - pos_);
          if (request == 0) return Step::kNextSegment;
          continue;
        }
      } else if (!TaskLoopRunning(task_)) {
        return Step::kEnd;
      }
      request = NextRequest(Base(), bufferSize_, buffered_, end - pos_);
    }
  }

  // A receive that failed (or met the peer's close) after `partial` bytes that
  // it already counted into the task: those bytes are written with the rest
  // of the buffer, so the done length matches what the file holds.
  Step ReceiveFailed(int rc, int32_t partial) {
    // Bytes that came with the reply are reported here when the first
    // receive already fails.
    if (partial + carried_ > 0) {
      RaiseEvent(task_, BytesReceived, reinterpret_cast<intptr_t>(c_), partial + carried_, 0);
    }
    carried_ = 0;
    buffered_ += partial;
    streamPos_ += partial;
    ReportSocketError(c_, rc);
    bool written = true;
    if (buffered_ > 0 && TaskLoopRunning(task_)) written = WriteBuffered();
    FlushReleasedPages();
    if (!written) {
      result_ = ConnectionFailed;
      return Step::kEnd;
    }
    // A segment cut short is fetched again from start + done on a new
    // connection, by this worker while its retries last.
    if (pos_ >= SegmentEnd()) return Step::kNextSegment;
    if (!Retry()) return Step::kEnd;
    return Step::kRetry;
  }

  // ------------------------------------------------------------ end

  // The end event is queued before the active count drops: the connection
  // that brings it to zero queues the file's close, and events queued after
  // that are dropped.
  void End() {
    FlushReleasedPages();
    bool failedOrStopped = result_ == ConnectionFailed || StopRequested(c_);
    if (steps_.endConnection != nullptr) steps_.endConnection(task_, c_, failedOrStopped);
    ReplaceConnectionSocket(c_, SocketSlot::kData, nullptr);
    intptr_t position = 0;
    bool hasTable = !task_->segments.Empty() && segment_ >= 0;
    if (hasTable) {
      Segment s = task_->segments.At(segment_);
      position = s.start + s.done;
    }
    RaiseEvent(task_, result_, reinterpret_cast<intptr_t>(c_), position, 0);
    c_->runState = kRunEnded;
    if (hasTable) task_->segments.Release(segment_);
    ReleaseConnection(c_);
    LeaveActiveConnection(task_);
  }

  Connection* c_;
  DownloadTask* task_;
  const ProtocolSteps& steps_;
  int32_t ordinal_ = 0;
  int32_t retriesLeft_ = 0;
  int32_t result_ = ConnectionEnded;
  int32_t phase_ = 1;
  int segment_ = -1;
  int32_t bufferSize_ = kDefaultBufferSize;
  int32_t capacity_ = kDefaultBufferSize;
  int32_t pos_ = 0;
  int32_t buffered_ = 0;
  int32_t carried_ = 0;
  // The file offset of the next byte the socket delivers, and whether the
  // socket delivers the file to its end (an un-ranged answer).
  int32_t streamPos_ = 0;
  bool wholeFile_ = false;
  // The last answer was the whole file to a continued task's range request.
  bool fromStart_ = false;
  // Where the last answer ends, and whether its connection stays open.
  int32_t answerEnd_ = INT32_MAX;
  bool answerReusable_ = false;
  // Set while the next request of the same segment is being opened.
  bool pieceGoesOn_ = false;
  int64_t releaseFrom_ = -1;
};

}  // namespace

// ---------------------------------------------------------------- pure pieces

std::optional<std::string> NextFreeName(std::string_view name, size_t room) {
  size_t dot = name.find('.');
  std::string stem(name.substr(0, dot));
  std::optional<std::string> extension;
  if (dot != std::string_view::npos) extension = std::string(name.substr(dot + 1));

  // Our counter is a "(1)" to "(99)" that ends the stem; an earlier "(" in
  // the name belongs to the name. Anything else in parentheses there ("(0)",
  // "(ab)", a year) is no counter of ours: it stays part of the stem and the
  // counter comes after it, so that renaming always moves on.
  int number = 1;
  size_t open = stem.rfind('(');
  if (!stem.empty() && stem.back() == ')' && open != std::string::npos) {
    std::string_view digits = std::string_view(stem).substr(open + 1, stem.size() - open - 2);
    bool numeric =
        !digits.empty() && digits.size() <= 2 &&
        std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    int old = numeric ? std::atoi(std::string(digits).c_str()) : 0;
    if (old != 0) {
      if (old >= 99) return std::nullopt;
      stem.resize(open);
      number = old + 1;
    }
  }
  std::string result = stem + "(" + std::to_string(number) + ")";
  if (extension) result += "." + *extension;
  if (result.size() + 1 > room) return std::nullopt;
  return result;
}

int32_t ReceiveBase(int32_t speedLimit, int32_t speedShare, int32_t readBlockSize,
                    int32_t bufferSize) {
  int32_t base = speedLimit != 0 ? speedShare : readBlockSize;
  if (speedLimit == 0 && base <= 0) base = bufferSize;
  return std::max(base, 1);
}

int32_t FirstRequest(int32_t base, int32_t bufferSize, int32_t buffered, int32_t left) {
  int32_t request;
  if (base > bufferSize) {
    request = bufferSize - buffered;
  } else if (base > buffered) {
    request = base - buffered;
  } else {
    request = base;
  }
  return std::max(0, std::min(request, left - buffered));
}

int32_t NextRequest(int32_t base, int32_t bufferSize, int32_t buffered, int32_t left) {
  int32_t room = bufferSize - buffered;
  if (room <= 0) room = bufferSize;
  return std::max(0, std::min({base, room, left - buffered}));
}

uint32_t PacingDelayMs(int32_t share, int32_t bytes, uint64_t elapsedMs) {
  if (share <= 0 || bytes <= 0) return 0;
  uint64_t due = static_cast<uint64_t>(bytes) * 1000 / static_cast<uint64_t>(share);
  return due > elapsedMs ? static_cast<uint32_t>(std::min<uint64_t>(due - elapsedMs, 1000)) : 0;
}

void ConnectionWorker(Connection* connection) {
  if (connection == nullptr || connection->task == nullptr) return;
  Worker(connection).Run();
}

}  // namespace dl
