// Helpers every test shares: private folders, file contents, free loopback
// ports and programs run as children.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tree_snapshot.h"

namespace testing_support {

// A private folder under the system's temporary folder, readable by every
// user (vsftpd serves anonymous users as its own unprivileged user); removed
// with everything in it by the destructor.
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
// Writes the file, readable by every user.
void WriteFile(const std::string& path, const std::string& bytes);
// True for any entry, a dangling link too.
bool PathExists(const std::string& path);
// The names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

// A 127.0.0.1 port that nothing listens on right now. A server started on it
// may still lose a race for it; the caller then tries again.
uint16_t FreePort();
// Whether something accepts on 127.0.0.1:port right now.
bool Accepts(uint16_t port);
// Waits up to `timeoutMs` until something accepts on 127.0.0.1:port.
bool WaitForPort(uint16_t port, int timeoutMs);

// Asks `condition` every 50 ms until it holds, for up to `timeoutMs`; its
// last answer.
template <typename F>
bool WaitUntil(F condition, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// How a program is started beside a test. Its input is /dev/null.
struct ChildOptions {
  // stdout and stderr go to this file (appended), or to /dev/null when empty.
  std::string output;
  // stderr alone goes here when it is not empty.
  std::string errors;
  // The output files are emptied first.
  bool truncate = false;
  // "NAME=value" entries that are added to the test's environment or replace
  // the entry of that name.
  std::vector<std::string> env;
  // DISPLAY is taken out of the environment (a test that wants one names it
  // in `env`).
  bool withoutDisplay = false;
  // The child's current folder; empty: the test's.
  std::string workDir;
  // It leads a process group of its own; Signal and Stop reach the processes
  // it forks too.
  bool ownGroup = false;
  // A descriptor of the test that the child gets as descriptor 3.
  int passFd = -1;
  // Sent to the child when the thread that started it ends, so that nothing
  // outlives a test program that crashed.
  int deathSignal = SIGTERM;
};

// A program running beside a test, a server say; ended (SIGTERM, then
// SIGKILL) and reaped by the destructor. The one way the tests start
// programs.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts argv[0] (a path, or a name looked up in PATH) as `options` say.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options);
  // The common case: output appended to `outputPath` (or /dev/null when
  // empty), optionally leading its own process group.
  bool Start(const std::vector<std::string>& argv, const std::string& outputPath = {},
             bool ownGroup = false);
  // False once it has ended (it is then reaped).
  bool Running();
  void Stop();
  // Sends `signal` to the process (and its group when it leads one).
  void Signal(int signal);
  // Waits up to `timeoutMs` for the process to end: its exit code, 128 + the
  // signal that ended it, or -1 when it still runs.
  int Wait(int timeoutMs);
  // Wait, and a process that has not ended by then is stopped: its code, or
  // nothing when it had to be stopped.
  std::optional<int> WaitOrStop(int timeoutMs);
  // Whether a signal ended it, once Wait has seen it end.
  bool EndedBySignal() const { return endedBySignal_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  bool ownGroup_ = false;
  bool endedBySignal_ = false;
};

// Waits up to `timeoutMs` for the port a server started as `process` writes
// to `portFile` once it listens (the scripted servers do); 0 when it ended
// first or did not write one in time.
uint16_t WaitForPortFile(BackgroundProcess& process, const std::string& portFile, int timeoutMs);

// The result of running a program to its end.
struct RunResult {
  int exitCode = -1;   // -1 when it could not run or did not end normally
  std::string output;  // stdout
  std::string errors;  // stderr
};
// Runs argv (argv[0] is its path, or a name looked up in PATH) to its end
// with stdin from /dev/null; it is killed after `timeoutMs`.
RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 60000);

}  // namespace testing_support
