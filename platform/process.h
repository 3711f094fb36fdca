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

}  // namespace platform
