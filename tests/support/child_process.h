// Running a built program as a child for a test: its stdout and stderr go to
// a log file, stdin is /dev/null, DISPLAY is removed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ChildProcess {
  int pid = -1;
};

// Starts `argv` in `workDir` (empty: the test's own) with `extraEnv`
// ("NAME=value") added to the environment.
ChildProcess StartChild(const std::vector<std::string>& argv, const std::string& logPath,
                        const std::vector<std::string>& extraEnv = {},
                        const std::string& workDir = {});

// Sends `signal` to the child (and its process group).
void SignalChild(const ChildProcess& child, int signal);

// The exit code (128 + signal when a signal ended it), or nothing when it did
// not end within `limit`; it is then killed.
std::optional<int> WaitChild(ChildProcess& child, std::chrono::milliseconds limit);

}  // namespace testing_support
