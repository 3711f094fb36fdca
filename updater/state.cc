#include "updater/state.h"

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

namespace upd {

namespace {

// Guards the lifetime of `globals` against the engine's threads, whose
// callbacks may still arrive while the program ends: the record is replaced
// only under it. The window's handlers and the update thread read the
// pointer without it; they run between InitGlobals and the exit routine.
platform::Mutex eventLock;
std::unique_ptr<UpdaterState> globals;
std::atomic<bool> ending{false};

// How long the exit routine waits for a callback that is still running (one
// that shows a message box may never return) before it leaves the record to
// the end of the process.
constexpr auto kReleaseWait = std::chrono::seconds(3);

}  // namespace

UpdaterState* Globals() {
  return globals.get();
}

platform::Mutex& EventLock() {
  return eventLock;
}

void BindTaskParamTexts(UpdaterState& state) {
  TaskParamTexts& t = state.taskTexts;
  dl::TaskParam& p = state.taskParam;
  p.Address = t.address.c_str();
  p.SavePath = t.savePath.c_str();
  p.UserName = t.userName.c_str();
  p.Password = t.password.c_str();
  p.UploadName = t.uploadName.c_str();
  p.BinaryExtensions = t.binaryExtensions.c_str();
}

void InitGlobals() {
  auto state = std::make_unique<UpdaterState>();
  state->runDirectory = platform::RunDirectory();
  state->taskParam = dl::TaskParamDefaults();
  state->taskParam.Options = 1;
  state->taskTexts.userName = "anonymous";
  state->taskTexts.password = dl::DefaultAnonymousPassword();
  state->taskTexts.binaryExtensions = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";
  BindTaskParamTexts(*state);
  state->download = std::make_unique<dl::Download>();

  platform::MutexLock hold(eventLock);
  globals = std::move(state);
  ending = false;
}

void ReleaseGlobals() {
  // Callbacks that come from here on (TaskFinished of the cancelled task
  // above all) must not report the cancel as a failed update.
  ending = true;
  UpdaterState* state = globals.get();
  if (state == nullptr) return;
  // Cancel waits for the connections, and one of them may be waiting for the
  // lock in a FileExists callback, so the task is stopped before the lock is
  // taken.
  dl::Cancel(*state->download);
  while (state->installing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Polled rather than a timed lock, which ThreadSanitizer cannot follow.
  auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  while (!eventLock.TryLock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A download that was still running was cancelled above; what it left of
  // the package is of no use.
  if (state->downloading != 0 && state->sizeKnown && !state->packagePath.empty()) {
    platform::DeleteFile(state->packagePath);
  }
  std::unique_ptr<UpdaterState> released = std::move(globals);
  eventLock.Unlock();
  // Cancel has detached the task, so no engine thread refers to the Download
  // any more; callbacks that still come find no record.
  released.reset();
}

bool ProgramEnding() {
  return ending;
}

}  // namespace upd
