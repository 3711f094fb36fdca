#include "platform/process.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace platform {

namespace {
std::mutex argumentsLock;  // guards `arguments`
std::vector<std::string> arguments;
}  // namespace

std::string ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string RunDirectory() {
  std::string exe = ExecutablePath();
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

bool SetCurrentDirectory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

void SetProgramArguments(int argc, char** argv) {
  std::lock_guard<std::mutex> hold(argumentsLock);
  arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::vector<std::string> ProgramArguments() {
  std::lock_guard<std::mutex> hold(argumentsLock);
  return arguments;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace platform
