// Requests from outside to close the program: SIGINT, SIGTERM and SIGHUP on
// POSIX.
// While watched, each such signal makes a descriptor readable instead of
// ending the process, so that the window runtime can ask the updater first.
#pragma once

namespace platform {

// Starts watching; returns a descriptor that becomes readable when a close
// request arrives, or -1 when the signals cannot be watched. Only one watch
// exists at a time.
int StartCloseRequestWatch();

// Reads away the pending requests; true when there was at least one.
bool TakeCloseRequests();

// Gives the signals their default meaning back and closes the descriptor.
void StopCloseRequestWatch();

// From now on a write to a pipe or socket whose reader has gone fails with an
// error instead of ending the process (SIGPIPE on POSIX), so that a closed
// output cannot cut the program short in the middle of its work.
void IgnoreBrokenPipes();

}  // namespace platform
