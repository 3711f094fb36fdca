#include "updater/signature_fetch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/fs.h"

namespace upd {

namespace {

// What the fetch's callbacks learn. The engine's callbacks carry no context
// of the caller's, so the one fetch that runs is reached through `current`.
struct Fetch {
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;  // guarded by lock
  bool sizeKnown = false;
  int64_t size = -1;
  int64_t done = 0;
  std::string path;  // the file, as SizeKnown names it
  dl::Download* download = nullptr;
  std::string lastError;
};

std::mutex fetchOneAtATime;
std::mutex currentLock;
Fetch* current = nullptr;  // guarded by currentLock

// The callbacks run on the fetch's task thread; nothing here is held while
// the engine is called back into, apart from DoneLength, which takes only the
// task's own progress lock.
intptr_t OnEvent(int32_t code, intptr_t, intptr_t second, intptr_t third, dl::DownloadTask*) {
  std::lock_guard<std::mutex> guard(currentLock);
  Fetch* fetch = current;
  if (fetch == nullptr) return code == dl::FileExists ? 0 : 1;
  std::lock_guard<std::mutex> hold(fetch->lock);
  switch (code) {
    case dl::SizeKnown:
      fetch->sizeKnown = true;
      fetch->size = static_cast<int32_t>(second);
      if (third != 0) fetch->path = reinterpret_cast<const char*>(third);
      break;
    case dl::TaskFinished:
      fetch->done = dl::DoneLength(*fetch->download);
      fetch->finished = true;
      fetch->changed.notify_all();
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
  std::lock_guard<std::mutex> guard(currentLock);
  if (current == nullptr) return;
  std::lock_guard<std::mutex> hold(current->lock);
  current->lastError = text;
}

}  // namespace

SignatureResult FetchSignatureFile(const dl::TaskParam& packageParam, const std::string& savePath,
                                   std::string& savedPath, bool (*stopRequested)()) {
  savedPath.clear();
  if (packageParam.Address == nullptr) return {false, "no package address"};
  std::lock_guard<std::mutex> one(fetchOneAtATime);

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
    std::lock_guard<std::mutex> guard(currentLock);
    current = &fetch;
  }
  bool started = false;
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> hold(fetch.lock);
    // Started under the fetch's lock, so that TaskFinished finds the
    // Download's task set.
    started = dl::StartTask(download, param) == 1;
    while (started && !fetch.finished) {
      fetch.changed.wait_for(hold, std::chrono::milliseconds(20));
      if (!fetch.finished && !cancelled && stopRequested != nullptr && stopRequested()) {
        cancelled = true;
        hold.unlock();
        dl::Cancel(download);
        hold.lock();
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(currentLock);
    current = nullptr;
  }
  std::lock_guard<std::mutex> hold(fetch.lock);
  // The task has let go of the Download by now; SizeKnown told the name.
  const std::string& localPath = fetch.path;
  if (started && !cancelled && fetch.sizeKnown && fetch.done == fetch.size) {
    savedPath = localPath;
    return {true, {}};
  }
  // A file is created only once the size is known; whatever arrived of it is
  // of no use.
  if (fetch.sizeKnown && !localPath.empty()) platform::DeleteFile(localPath);
  // The address may carry a password, so the reasons never name it.
  if (!started) return {false, "the download of the signature file cannot start"};
  if (cancelled) return {false, "the download of the signature file was cancelled"};
  std::string reason = "the signature file could not be downloaded";
  if (!fetch.lastError.empty()) reason += ": " + fetch.lastError;
  return {false, reason};
}

}  // namespace upd
