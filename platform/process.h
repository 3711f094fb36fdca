// Process services: the program's own path and arguments, the process list,
// and ending processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Full path of the running executable (/proc/self/exe on Linux).
std::string ExecutablePath();
// The folder that holds the running executable, without a trailing separator.
std::string RunDirectory();
// Makes `path` the process's current directory; true on success.
bool SetCurrentDirectory(const std::string& path);

// The arguments after the program path, as the platform passed them.
// On POSIX these are argv[1..]; main() stores them with SetProgramArguments.
void SetProgramArguments(int argc, char** argv);
std::vector<std::string> ProgramArguments();

uint32_t CurrentProcessId();

// One entry of the process list. The updater uses only these two fields.
struct ProcessRecord {
  uint32_t id = 0;
  // The executable file's name without its folder; empty when the system
  // gives none.
  std::string executableName;
};

// A snapshot of every process, in ascending id order.
std::vector<ProcessRecord> ListProcesses();

// Full path of the executable file that process `id` runs, or the empty text
// when it cannot be read (no such process, or not ours to inspect).
std::string ProcessExecutablePath(uint32_t id);

// True while process `id` exists and has not yet ended (one that has ended
// but not been collected by its parent counts as ended).
bool ProcessRunning(uint32_t id);

// A process taken hold of when it was matched, so that ending it later never
// reaches another process that was given its id meanwhile. On Linux this is a
// process descriptor where the kernel has them; elsewhere, and on older
// kernels, the id alone.
struct ProcessHandle {
  uint32_t id = 0;
  int64_t native = -1;  // the descriptor, -1 when none
};

// Takes hold of process `id` when it runs the file at `executablePath` and is
// not the calling process; the check is made on the process held. False, with
// nothing held, otherwise (an empty path matches nothing).
bool HoldProcess(uint32_t id, const std::string& executablePath, ProcessHandle& handle);

// Ends the held process: first asks it to end, so that it can save its work,
// and ends it outright when it still runs a second later; then lets go of it.
// True when it is gone (also when it had ended by itself).
bool TerminateProcess(ProcessHandle& handle);

// Lets go of a held process without ending it.
void ReleaseProcess(ProcessHandle& handle);

// Ends at most one process named `name`: the owner of a top-level window
// titled `name`, else the first listed process whose executable name equals
// `name` without regard to letter case. Only a process that runs the file at
// `executablePath` is ever ended, and never the calling process; an empty
// name or path ends nothing. The process is held from the moment it matched.
// True when a process was ended.
bool EndProcessByName(const std::string& name, const std::string& executablePath);

}  // namespace platform
