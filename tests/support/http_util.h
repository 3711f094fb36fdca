// Helpers of the HTTP tests and fixtures: private folders, file contents,
// free loopback ports and child processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace httptest {

// A private folder under the system's temporary folder, removed with
// everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name, created as a folder (with its parents).
  std::string Folder(const std::string& name) const;
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `size` bytes that differ from offset to offset and from seed to seed, so
// that a byte at a wrong place shows.
std::string PatternBytes(size_t size, uint32_t seed);
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);
// The names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

// A 127.0.0.1 port that nothing listens on right now.
uint16_t FreePort();
// Waits up to `timeoutMs` until something accepts on 127.0.0.1:port.
bool WaitForPort(uint16_t port, int timeoutMs);

// A child process, ended (SIGTERM, then SIGKILL) and reaped by the destructor.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with its output going to `outputPath` (or /dev/null when
  // empty) and its input from /dev/null.
  bool Start(const std::vector<std::string>& argv, const std::string& outputPath = {});
  bool Running();
  void Stop();
  // Sends `signal` to the process.
  void Signal(int signal);
  // Waits up to `timeoutMs` for the process to end: its exit code, 128 + the
  // signal that ended it, or -1 when it still runs.
  int Wait(int timeoutMs);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// The result of running a program to its end.
struct RunResult {
  int exitCode = -1;   // -1 when it did not end normally
  std::string output;  // stdout
  std::string errors;  // stderr
};
// Runs argv to its end (at most `timeoutMs`, then it is killed).
RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 60000);

}  // namespace httptest
