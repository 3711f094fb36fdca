// The console of a command-line program: whether a stream is a terminal and
// Ctrl-C as a request instead of an abrupt end.
#pragma once

namespace platform {

// True when standard error (or standard output) is a terminal.
bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();

// From this call on, SIGINT and SIGTERM only raise a flag that
// InterruptRequested reports; the program ends itself.
void WatchInterrupts();
bool InterruptRequested();

}  // namespace platform
