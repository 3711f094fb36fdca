#include "updater/stop_app.h"

#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "updater/app.h"
#include "updater/state.h"

namespace upd {

std::string FindProcessNameById(uint32_t processId) {
  for (const platform::ProcessRecord& record : platform::ListProcesses()) {
    if (record.id == processId) return record.executableName;
  }
  return {};
}

namespace {

bool InsideFolder(const std::string& path, const std::string& folder) {
  std::string prefix = folder;
  if (prefix.empty() || prefix.back() != platform::kPathSeparator) {
    prefix += platform::kPathSeparator;
  }
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void StopRunningApplication() {
  UpdaterState& state = *Globals();
  // A caller whose program lies outside the application's folder runs a
  // shared one, an interpreter say; every process of that file would be
  // every script it runs. Only the caller's own process is the application.
  if (state.callerProcessId != 0 && !state.callerExecutablePath.empty() &&
      !InsideFolder(state.callerExecutablePath, state.runDirectory)) {
    Ui().ProcessPendingEvents();
    platform::SleepMs(200);
    platform::ProcessHandle caller;
    if (platform::HoldProcess(state.callerProcessId, state.callerExecutablePath, caller)) {
      platform::TerminateProcess(caller);
    }
    return;
  }
  std::vector<platform::ProcessRecord> processes = platform::ListProcesses();
  for (const platform::ProcessRecord& record : processes) {
    if (record.executableName != state.callerProcessName) continue;
    Ui().ProcessPendingEvents();
    platform::SleepMs(200);
    Ui().ProcessPendingEvents();
    platform::EndProcessByName(state.callerProcessName, state.callerExecutablePath);
  }
}

}  // namespace upd
