#include "platform/process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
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

// A descriptor of process `pid` (Linux 5.3 and later), or -1.
int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool SignalDescriptor(int fd, int signal) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
#else
  (void)fd;
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

// Waits up to `ms` milliseconds for the process behind the descriptor to
// end; the descriptor becomes readable when it has.
bool DescriptorGone(int fd, int ms) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    int n = poll(&ready, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool TerminateById(uint32_t id) {
  pid_t pid = static_cast<pid_t>(id);
  if (kill(pid, SIGTERM) != 0) return errno == ESRCH;
  if (WaitGone(id, 1000)) return true;
  if (kill(pid, SIGKILL) != 0) return errno == ESRCH;
  return WaitGone(id, 2000);
}

bool TerminateByDescriptor(int fd) {
  if (!SignalDescriptor(fd, SIGTERM)) return errno == ESRCH;
  if (DescriptorGone(fd, 1000)) return true;
  if (!SignalDescriptor(fd, SIGKILL)) return errno == ESRCH;
  return DescriptorGone(fd, 2000);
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

bool HoldProcess(uint32_t id, const std::string& executablePath, ProcessHandle& handle) {
  handle = ProcessHandle{};
  if (id == 0 || id > static_cast<uint32_t>(INT_MAX) || id == CurrentProcessId() ||
      executablePath.empty()) {
    return false;
  }
  int fd = OpenProcessDescriptor(static_cast<pid_t>(id));
  if (fd < 0 && errno == ESRCH) return false;
  // The descriptor is taken first: while it shows the process still running,
  // the id has not been given to another, so the file read belongs to it.
  if (ProcessExecutablePath(id) != executablePath || (fd >= 0 && DescriptorGone(fd, 0))) {
    if (fd >= 0) close(fd);
    return false;
  }
  handle.id = id;
  handle.native = fd;
  return true;
}

bool TerminateProcess(ProcessHandle& handle) {
  if (handle.id == 0) return false;
  int fd = static_cast<int>(handle.native);
  bool gone = fd >= 0 ? TerminateByDescriptor(fd) : TerminateById(handle.id);
  ReleaseProcess(handle);
  return gone;
}

void ReleaseProcess(ProcessHandle& handle) {
  if (handle.native >= 0) close(static_cast<int>(handle.native));
  handle = ProcessHandle{};
}

}  // namespace platform
