// Ending a process by name, over the process and window services.
#include "platform/process.h"
#include "platform/window.h"

namespace platform {

namespace {

// ASCII letters fold; the bytes of multi-byte characters compare whole.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A name alone says nothing about which program runs: only the caller's own
// file may be ended, and the updater must survive its own request.
bool MayEnd(uint32_t id, const std::string& executablePath) {
  return id != 0 && id != CurrentProcessId() && ProcessExecutablePath(id) == executablePath;
}

}  // namespace

bool EndProcessByName(const std::string& name, const std::string& executablePath) {
  if (name.empty() || executablePath.empty()) return false;
  uint32_t target = 0;
  uint64_t window = FindTopLevelWindowByTitle(name);
  if (window != 0) {
    uint32_t owner = WindowOwnerProcess(window);
    if (MayEnd(owner, executablePath)) target = owner;
  }
  if (target == 0) {
    for (const ProcessRecord& record : ListProcesses()) {
      if (SameNameIgnoringCase(record.executableName, name) && MayEnd(record.id, executablePath)) {
        target = record.id;
        break;
      }
    }
  }
  if (target == 0) return false;
  return TerminateProcess(target);
}

}  // namespace platform
