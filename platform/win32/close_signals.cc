// Close requests on Windows reach a program as window messages (WM_CLOSE,
// the session ending) that its window runtime handles; there is no signal
// to watch, and a write to a pipe whose reader has gone fails by itself.
#include "platform/close_signals.h"

namespace platform {

int StartCloseRequestWatch() {
  return -1;
}

bool TakeCloseRequests() {
  return false;
}

void StopCloseRequestWatch() {}

void IgnoreBrokenPipes() {}

}  // namespace platform
