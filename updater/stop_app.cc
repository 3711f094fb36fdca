#include "updater/stop_app.h"

#include <vector>

#include "platform/clock.h"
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

void StopRunningApplication() {
  UpdaterState& state = *Globals();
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
