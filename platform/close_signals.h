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

// Stops watching and closes the descriptor. The watch ends when the program
// is closing, so the signals are ignored from then on rather than given their
// default meaning back: a second request (Ctrl-C pressed twice, the hang-up
// that a closing terminal and then its shell each send) must not cut short
// the way out, which cancels the download and removes what it left.
void StopCloseRequestWatch();

// From now on a write to a pipe or socket whose reader has gone fails with an
// error instead of ending the process (SIGPIPE on POSIX), so that a closed
// output cannot cut the program short in the middle of its work.
void IgnoreBrokenPipes();

}  // namespace platform
