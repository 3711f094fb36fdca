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

}  // namespace

// A name alone says nothing about which program runs: HoldProcess takes only
// a process of the caller's own file, and never the updater itself.
bool EndProcessByName(const std::string& name, const std::string& executablePath) {
  if (name.empty() || executablePath.empty()) return false;
  ProcessHandle target;
  uint64_t window = FindTopLevelWindowByTitle(name);
  if (window != 0) HoldProcess(WindowOwnerProcess(window), executablePath, target);
  if (target.id == 0) {
    for (const ProcessRecord& record : ListProcesses()) {
      if (SameNameIgnoringCase(record.executableName, name) &&
          HoldProcess(record.id, executablePath, target)) {
        break;
      }
    }
  }
  if (target.id == 0) return false;
  return TerminateProcess(target);
}

}  // namespace platform
