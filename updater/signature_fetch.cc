#include "updater/signature_fetch.h"

#include <chrono>

#include "platform/fs.h"
#include "platform/mutex.h"

namespace upd {

namespace {

platform::Mutex currentLock;

// What the fetch's callbacks learn. The engine's callbacks carry no context
// of the caller's, so the one fetch that runs is reached through `current`.
struct Fetch {
  platform::Mutex lock ACQUIRED_AFTER(currentLock);
  platform::CondVar changed;
  bool finished GUARDED_BY(lock) = false;
  bool sizeKnown GUARDED_BY(lock) = false;
  int64_t size GUARDED_BY(lock) = -1;
  int64_t done GUARDED_BY(lock) = 0;
  std::string path GUARDED_BY(lock);  // the file, as SizeKnown names it
  std::string lastError GUARDED_BY(lock);
  dl::Download* download = nullptr;  // set before the task starts
};

platform::Mutex fetchOneAtATime;
Fetch* current GUARDED_BY(currentLock) = nullptr;

// The callbacks run on the fetch's engine threads. Under these locks the
// engine is called only for DoneLength, which takes the Download's and the
// task's own locks and calls nothing back.
intptr_t OnEvent(int32_t code, intptr_t, intptr_t second, intptr_t third, dl::DownloadTask*) {
  platform::MutexLock guard(currentLock);
  Fetch* fetch = current;
  if (fetch == nullptr) return code == dl::FileExists ? 0 : 1;
  platform::MutexLock hold(fetch->lock);
  switch (code) {
    case dl::SizeKnown:
      fetch->sizeKnown = true;
      fetch->size = static_cast<int32_t>(second);
      if (third != 0) fetch->path = reinterpret_cast<const char*>(third);
      break;
    case dl::TaskFinished:
      fetch->done = dl::DoneLength(*fetch->download);
      fetch->finished = true;
      fetch->changed.NotifyAll();
      break;
    case dl::FileExists:
      // Another name beside it, never the file that is there.
      return 0;
    default:
      break;
  }
  return 1;
}

void OnMessage(dl::Connection*, const char*, const char* text, int32_t kind, dl::DownloadTask*) {
  if (kind != dl::kStatusError || text == nullptr) return;
  platform::MutexLock guard(currentLock);
  if (current == nullptr) return;
  platform::MutexLock hold(current->lock);
  current->lastError = text;
}

}  // namespace

SignatureResult FetchSignatureFile(const dl::TaskParam& packageParam, const std::string& savePath,
                                   std::string& savedPath, bool (*stopRequested)()) {
  savedPath.clear();
  if (packageParam.Address == nullptr) return {false, "no package address"};
  platform::MutexLock one(fetchOneAtATime);

  std::string address = std::string(packageParam.Address) + kSignatureSuffix;
  dl::TaskParam param = packageParam;
  param.Options = 1;
  param.Address = address.c_str();
  param.SavePath = savePath.c_str();
  // A signature file is small: one connection, no extra ones.
  param.ConnectionCount = 1;
  param.SpeedLimit = 0;
  param.EventCallback = OnEvent;
  param.MessageCallback = OnMessage;

  Fetch fetch;
  dl::Download download;
  fetch.download = &download;
  {
    platform::MutexLock guard(currentLock);
    current = &fetch;
  }
  bool started = false;
  bool cancelled = false;
  fetch.lock.Lock();
  // Started under the fetch's lock, so that TaskFinished finds the
  // Download's task set.
  started = dl::StartTask(download, param) == 1;
  bool tooLarge = false;
  while (started && !fetch.finished) {
    fetch.changed.WaitFor(fetch.lock, std::chrono::milliseconds(20));
    if (fetch.finished) break;
    // Whatever a server sends under that name, no more than a signature
    // file's worth of it is fetched.
    tooLarge = fetch.sizeKnown && fetch.size > static_cast<int64_t>(kMaxSignatureFileSize);
    if (tooLarge || (stopRequested != nullptr && stopRequested())) {
      cancelled = true;
      // Cancel waits for the connections, whose events take the lock.
      fetch.lock.Unlock();
      dl::Cancel(download);
      fetch.lock.Lock();
      break;
    }
  }
  fetch.lock.Unlock();
  {
    platform::MutexLock guard(currentLock);
    current = nullptr;
  }
  platform::MutexLock hold(fetch.lock);
  // The task has let go of the Download by now; SizeKnown told the name.
  const std::string localPath = fetch.path;
  if (started && !cancelled && fetch.sizeKnown && fetch.done == fetch.size) {
    savedPath = localPath;
    return {true, {}};
  }
  // A file is created only once the size is known; whatever arrived of it is
  // of no use.
  if (fetch.sizeKnown && !localPath.empty()) platform::DeleteFile(localPath);
  // The address may carry a password, so the reasons never name it.
  if (!started) return {false, "the download of the signature file cannot start"};
  if (tooLarge) return {false, "the signature file is too large"};
  if (cancelled) return {false, "the download of the signature file was cancelled"};
  std::string reason = "the signature file could not be downloaded";
  if (!fetch.lastError.empty()) reason += ": " + fetch.lastError;
  return {false, reason};
}

}  // namespace upd
