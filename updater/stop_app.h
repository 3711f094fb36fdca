// Ending the running application before its files are replaced.
#pragma once

#include <cstdint>
#include <string>

namespace upd {

// The executable file name (no folder) of the process with `processId`, or
// the empty text when no such process is listed.
std::string FindProcessNameById(uint32_t processId);

// Ends every listed process named callerProcessName, one end request per
// process of that name, each after a 200 ms wait. Only processes that run the
// caller's own executable file are ended, never the updater itself; when that
// file lies outside the application's folder (runDirectory), only the
// caller's own process is.
void StopRunningApplication();

}  // namespace upd
