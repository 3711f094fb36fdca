// The engine's public operations and its process-wide settings.
//
// A Download and its task's thread share ownership of the task: an operation
// copies the reference under the object's lock and works on its copy, so a
// task that ends at that moment is released only when the copy goes.
#include <cstring>
#include <optional>

#include "download/task.h"
#include "platform/fs.h"

namespace dl {

namespace {

platform::Mutex g_passwordLock;
std::string g_password GUARDED_BY(g_passwordLock) = "updater@localhost";
platform::Mutex g_trustFileLock;
std::string g_trustFile GUARDED_BY(g_trustFileLock);

void RestoreOne(std::atomic<int32_t>& setting, int32_t value) {
  int32_t expected = 0;
  setting.compare_exchange_strong(expected, value);
}

int32_t ReadOne(const std::atomic<int32_t>& setting, int32_t value) {
  int32_t current = setting.load();
  return current > 0 ? current : value;
}

std::shared_ptr<DownloadTask> BoundTask(Download& download) EXCLUDES(download.lock) {
  platform::MutexLock guard(download.lock);
  return download.task;
}

std::shared_ptr<DownloadTask> LiveTask(Download& download) {
  std::shared_ptr<DownloadTask> task = BoundTask(download);
  if (task && task->taskState.load() != kTaskLive) task.reset();
  return task;
}

// The private copies of the caller's texts. StartTask hands the task a
// TaskParam whose texts point here, so the protocol parts may read it while
// the caller's record is free to change.
struct ParamCopies {
  std::optional<std::string> address, savePath, userName, password, uploadName, binaryExtensions,
      proxyServer, referer;
};

const char* Keep(std::optional<std::string>& slot, const char* text) {
  if (text == nullptr) return nullptr;
  slot = text;
  return slot->c_str();
}

}  // namespace

Download::~Download() {
  // The caller can no longer reach the task: stop it, and make sure its
  // thread never touches this object again.
  Cancel(*this);
}

EngineSettings& Settings() {
  static EngineSettings settings;
  return settings;
}

void RestoreDefaultSettings() {
  EngineSettings& s = Settings();
  RestoreOne(s.BufferSize, kDefaultBufferSize);
  RestoreOne(s.RetryWait, kDefaultRetryWait);
  RestoreOne(s.RetryCount, kDefaultRetryCount);
}

int32_t CurrentBufferSize() {
  return ReadOne(Settings().BufferSize, kDefaultBufferSize);
}

int32_t CurrentRetryWait() {
  return ReadOne(Settings().RetryWait, kDefaultRetryWait);
}

int32_t CurrentRetryCount() {
  return ReadOne(Settings().RetryCount, kDefaultRetryCount);
}

std::string DefaultAnonymousPassword() {
  platform::MutexLock guard(g_passwordLock);
  return g_password;
}

void SetDefaultAnonymousPassword(const std::string& password) {
  platform::MutexLock guard(g_passwordLock);
  g_password = password;
}

std::string ExtraTrustAnchorFile() {
  platform::MutexLock guard(g_trustFileLock);
  return g_trustFile;
}

void SetExtraTrustAnchorFile(const std::string& path) {
  platform::MutexLock guard(g_trustFileLock);
  g_trustFile = path;
}

int SetEngineOptions(int32_t bufferSize, int32_t retryWait, int32_t retryCount) {
  EngineSettings& s = Settings();
  s.BufferSize = bufferSize;
  s.RetryWait = retryWait;
  s.RetryCount = retryCount;
  return 1;
}

namespace {

int StartTaskWith(Download& download, const TaskParam& param, const ResumeOptions* resume) {
  RestoreDefaultSettings();
  if (BoundTask(download)) return 0;
  if (param.SavePath != nullptr && std::strlen(param.SavePath) > platform::kMaxPath) return 0;
  if (param.Address == nullptr) return 0;

  try {
    ParamCopies copies;
    TaskParam copy = param;
    copy.Options |= kOptionDownload;
    copy.Address = Keep(copies.address, param.Address);
    copy.SavePath = Keep(copies.savePath, param.SavePath);
    copy.UserName = Keep(copies.userName, param.UserName);
    copy.Password = Keep(copies.password, param.Password);
    copy.UploadName = Keep(copies.uploadName, param.UploadName);
    copy.BinaryExtensions = Keep(copies.binaryExtensions, param.BinaryExtensions);
    copy.Referer = Keep(copies.referer, param.Referer);
    copy.ProxyServer = param.ProxyServer != nullptr && param.ProxyServer[0] != '\0'
                           ? Keep(copies.proxyServer, param.ProxyServer)
                           : nullptr;

    UrlParts url = ParseUrl(copy.Address);
    if (StepsForUrlType(url.type) == nullptr || !url.authority) return 0;
    // A proxy's port is refused like the address's own.
    if (copy.ProxyServer != nullptr && !ProxyPort(copy.ProxyServer)) return 0;

    std::shared_ptr<DownloadTask> task = CreateTask(copy, url);
    task->steps->prepare(task.get(), copy, url);
    if (resume != nullptr) {
      task->resume = *resume;
      task->resumable = true;
    }

    // Bound before the thread starts, because the thread clears the binding
    // when it ends.
    {
      platform::MutexLock guard(task->ownerLock);
      task->owner = &download;
    }
    {
      platform::MutexLock guard(download.lock);
      if (download.task) return 0;  // another thread got there first
      download.task = task;
    }
    if ((copy.Options & kOptionCreateOnly) != 0) return 1;
    if (!StartTaskThread(task)) {
      platform::MutexLock guard(download.lock);
      if (download.task == task) download.task.reset();
      return 0;
    }
    return 1;
  } catch (...) {
    // Out of memory while copying or creating: nothing is left bound.
    return 0;
  }
}

}  // namespace

int StartTask(Download& download, const TaskParam& param) {
  return StartTaskWith(download, param, nullptr);
}

int StartResumableTask(Download& download, const TaskParam& param, const ResumeOptions& resume) {
  return StartTaskWith(download, param, &resume);
}

// The task that Cancel detached from `download`, while this thread raises
// its TaskFinished: the event still answers with its bytes and its path.
DownloadTask* CancelledTaskFinishing(Download& download) {
  DownloadTask* task = FinishingTask();
  if (task == nullptr) return nullptr;
  platform::MutexLock guard(task->ownerLock);
  return task->cancelledFrom == &download ? task : nullptr;
}

std::string LocalPath(Download& download) {
  RestoreDefaultSettings();
  std::shared_ptr<DownloadTask> task = BoundTask(download);
  if (task) return TaskLocalPath(task.get());
  DownloadTask* finishing = CancelledTaskFinishing(download);
  return finishing ? TaskLocalPath(finishing) : std::string();
}

int AddConnection(Download& download) {
  RestoreDefaultSettings();
  std::shared_ptr<DownloadTask> task = LiveTask(download);
  if (!task) return 0;
  // A protocol that cannot split (an FTP server without restart support can
  // only send the file from its start) has no work for a further connection.
  // The table is built after the first connection has learned that, and its
  // lock makes what it learned visible here.
  if (!task->segments.Empty() && !task->steps->canSplit(task.get())) return 0;
  QueueCommand(task.get(), CmdAddConnection, reinterpret_cast<intptr_t>(task.get()), 0, 0, 0);
  return 1;
}

int32_t DoneLength(Download& download) {
  RestoreDefaultSettings();
  std::shared_ptr<DownloadTask> bound = LiveTask(download);
  DownloadTask* task = bound ? bound.get() : CancelledTaskFinishing(download);
  if (task == nullptr) return 0;
  platform::MutexLock guard(task->progressLock);
  return task->doneLength;
}

int32_t TakeSpeedSample(Download& download) {
  RestoreDefaultSettings();
  std::shared_ptr<DownloadTask> task = LiveTask(download);
  if (!task) return 0;
  platform::MutexLock guard(task->progressLock);
  int32_t sample = task->speedCounter;
  task->speedCounter = 0;
  return sample;
}

void Cancel(Download& download) {
  RestoreDefaultSettings();
  std::shared_ptr<DownloadTask> task = BoundTask(download);
  if (!task) return;
  if (task->taskState.load() == kTaskLive) StopTask(task.get());
  {
    platform::MutexLock guard(task->ownerLock);
    if (task->owner == &download) {
      task->owner = nullptr;
      task->cancelledFrom = &download;
    }
  }
  platform::MutexLock guard(download.lock);
  if (download.task == task) download.task.reset();
}

int SaveableSegments(Download& download, std::vector<SavedSegment>& out) {
  RestoreDefaultSettings();
  std::shared_ptr<DownloadTask> bound = LiveTask(download);
  DownloadTask* task = bound ? bound.get() : CancelledTaskFinishing(download);
  if (task == nullptr || !task->resumable || task->segments.Empty()) return 0;
  // The table first: every byte it counts was written before this moment,
  // so the flush that follows puts it on the disk.
  std::vector<SavedSegment> table = task->segments.Snapshot();
  {
    platform::MutexLock guard(task->fileLock);
    int32_t view = task->viewState.load();
    if (view == kViewMapped) {
      if (!platform::FlushMappedFile(task->file)) return 0;
    } else if (view != kViewClosed || !task->flushedAtClose.load()) {
      return 0;
    }
  }
  out = std::move(table);
  return 1;
}

}  // namespace dl
