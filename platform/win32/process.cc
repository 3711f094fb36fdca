// Process services on Windows: Toolhelp snapshots for the list, process
// handles for everything else. A process is held by a handle from the moment
// it matched, so its id cannot be handed to another process while we hold it.
#include "platform/process.h"

#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <algorithm>

// windows.h names its own call like this service; the Windows call is spelt
// with its W.
#undef SetCurrentDirectory

#include "platform/console.h"
#include "platform/mutex.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

Mutex argumentsLock;
std::vector<std::string> arguments GUARDED_BY(argumentsLock);

std::string ImagePath(HANDLE process) {
  std::wstring path(1024, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
      path.resize(size);
      return win32::Narrow(path);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    path.resize(path.size() * 2);
  }
  return {};
}

// File names on Windows compare without regard to letter case.
bool SamePath(const std::string& a, const std::string& b) {
  std::wstring x = win32::Widen(a), y = win32::Widen(b);
  if (x.empty() || y.empty()) return false;
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

BOOL CALLBACK AskWindowToClose(HWND window, LPARAM processId) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(processId)) PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return win32::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
  return {};
}

std::string RunDirectory() {
  std::string exe = ExecutablePath();
  size_t slash = exe.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return exe.substr(0, slash);
}

bool SetCurrentDirectory(const std::string& path) {
  std::wstring wide = win32::Widen(path);
  return !wide.empty() && SetCurrentDirectoryW(wide.c_str());
}

// argv is in the ANSI code page; the arguments are taken from the wide
// command line instead, so that every name survives.
void SetProgramArguments(int argc, char** argv) {
  std::vector<std::string> all = ProgramArguments(argc, argv);
  MutexLock hold(argumentsLock);
  arguments.assign(all.begin() + (all.empty() ? 0 : 1), all.end());
}

std::vector<std::string> ProgramArguments() {
  MutexLock hold(argumentsLock);
  return arguments;
}

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

std::vector<ProcessRecord> ListProcesses() {
  std::vector<ProcessRecord> list;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == 0) continue;  // the idle process is no program
    ProcessRecord record;
    record.id = entry.th32ProcessID;
    record.executableName = win32::Narrow(entry.szExeFile);
    size_t slash = record.executableName.find_last_of("\\/");
    if (slash != std::string::npos) record.executableName.erase(0, slash + 1);
    list.push_back(std::move(record));
  }
  CloseHandle(snapshot);
  std::sort(list.begin(), list.end(),
            [](const ProcessRecord& a, const ProcessRecord& b) { return a.id < b.id; });
  return list;
}

std::string ProcessExecutablePath(uint32_t id) {
  if (id == 0) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return {};
  std::string path = ImagePath(process);
  CloseHandle(process);
  return path;
}

bool ProcessRunning(uint32_t id) {
  if (id == 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return false;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool HoldProcess(uint32_t id, const std::string& executablePath, ProcessHandle& handle) {
  handle = ProcessHandle{};
  if (id == 0 || id == CurrentProcessId() || executablePath.empty()) return false;
  HANDLE process =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return false;
  // The file is read through the handle held, so it belongs to this process
  // and not to one that got the id later.
  if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT ||
      !SamePath(ImagePath(process), executablePath)) {
    CloseHandle(process);
    return false;
  }
  handle.id = id;
  handle.native = static_cast<int64_t>(reinterpret_cast<intptr_t>(process));
  return true;
}

// A program's files cannot be replaced while it runs: this returns only when
// the process has ended, or when it could not be ended.
bool TerminateProcess(ProcessHandle& handle) {
  if (handle.id == 0 || handle.native < 0) return false;
  HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle.native));
  // Asked first: its windows get WM_CLOSE, so that it can save its work.
  EnumWindows(AskWindowToClose, static_cast<LPARAM>(handle.id));
  bool gone = WaitForSingleObject(process, 1000) == WAIT_OBJECT_0;
  if (!gone) {
    ::TerminateProcess(process, 1);
    gone = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  }
  ReleaseProcess(handle);
  return gone;
}

void ReleaseProcess(ProcessHandle& handle) {
  if (handle.native >= 0)
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle.native)));
  handle = ProcessHandle{};
}

}  // namespace platform
