// The console of a command-line program: whether a stream is a terminal and
// Ctrl-C as a request instead of an abrupt end.
#pragma once

#include <string>
#include <vector>

namespace platform {

// True when standard error (or standard output) is a terminal.
bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();

// The width of the terminal on standard error in columns; 80 when it cannot
// be learnt.
int StandardErrorColumns();

// From this call on, SIGINT, SIGTERM and SIGHUP only raise a flag that
// InterruptRequested reports; the program ends itself.
void WatchInterrupts();
bool InterruptRequested();

enum class ConsoleStream { kOutput, kError };
// Writes UTF-8 text to standard output or standard error: to a console as
// characters, so that it shows on every locale, and otherwise as the bytes.
void WriteConsoleText(ConsoleStream stream, const std::string& text);

// The program's arguments as UTF-8, argv[0] first.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform
