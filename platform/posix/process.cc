#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace platform {

namespace {
Mutex argumentsLock;
std::vector<std::string> arguments GUARDED_BY(argumentsLock);

std::string ReadLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

std::string ProcPath(uint32_t id, const char* entry) {
  return "/proc/" + std::to_string(id) + "/" + entry;
}

// The state letter of /proc/ID/stat, or 0 when the process is not listed. The
// command name before it is in parentheses and may hold anything, so the
// letter is found after the last ")".
char ProcessStateLetter(uint32_t id) {
  std::ifstream in(ProcPath(id, "stat"));
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Polls for the end of process `id` for up to `ms` milliseconds.
bool WaitGone(uint32_t id, uint32_t ms) {
  uint64_t deadline = TickMs() + ms;
  for (;;) {
    if (!ProcessRunning(id)) return true;
    if (TickMs() >= deadline) return false;
    SleepMs(10);
  }
}

}  // namespace

std::string ExecutablePath() {
  return ReadLink("/proc/self/exe");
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
  MutexLock hold(argumentsLock);
  arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::vector<std::string> ProgramArguments() {
  MutexLock hold(argumentsLock);
  return arguments;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

std::vector<ProcessRecord> ListProcesses() {
  std::vector<ProcessRecord> list;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return list;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    if (*name == '\0' || std::find_if(name, name + strlen(name), [](char c) {
                           return c < '0' || c > '9';
                         }) != name + strlen(name)) {
      continue;
    }
    unsigned long id = std::strtoul(name, nullptr, 10);
    if (id == 0 || id > UINT32_MAX) continue;
    ProcessRecord record;
    record.id = static_cast<uint32_t>(id);
    std::string exe = ReadLink(ProcPath(record.id, "exe"));
    if (!exe.empty()) {
      record.executableName = exe.substr(exe.rfind('/') + 1);
    } else {
      // Kernel threads and other users' processes show no executable; their
      // short command name is what the system gives.
      std::ifstream comm(ProcPath(record.id, "comm"));
      std::getline(comm, record.executableName);
    }
    list.push_back(std::move(record));
  }
  closedir(proc);
  std::sort(list.begin(), list.end(),
            [](const ProcessRecord& a, const ProcessRecord& b) { return a.id < b.id; });
  return list;
}

std::string ProcessExecutablePath(uint32_t id) {
  if (id == 0) return {};
  return ReadLink(ProcPath(id, "exe"));
}

bool ProcessRunning(uint32_t id) {
  if (id == 0) return false;
  char state = ProcessStateLetter(id);
  return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

bool TerminateProcess(uint32_t id) {
  if (id == 0 || id > static_cast<uint32_t>(INT_MAX)) return false;
  pid_t pid = static_cast<pid_t>(id);
  if (kill(pid, SIGTERM) != 0) return errno == ESRCH;
  if (WaitGone(id, 1000)) return true;
  if (kill(pid, SIGKILL) != 0) return errno == ESRCH;
  return WaitGone(id, 2000);
}

}  // namespace platform
