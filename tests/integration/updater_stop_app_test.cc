// Ending the running application: only processes that run the caller's own
// executable file, never a namesake and never the updater.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/test_util.h"
#include "updater/app.h"
#include "updater/state.h"
#include "updater/stop_app.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Output goes nowhere, so that a child that outlives a failed test does not
  // hold the test's output open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The signal that ended `pid`, 0 when it exited, -1 while it still runs.
// An ended child is collected here, so its id must not be used afterwards.
int EndedBy(pid_t& pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return -1;
  pid = -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Ends and collects a child unless it was collected already (its id may
// then belong to another process).
void Reap(pid_t pid) {
  if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits until the spawned program has replaced itself with its executable.
void AwaitExec(pid_t pid, const fs::path& exe) {
  for (int i = 0; i < 500 && platform::ProcessExecutablePath(static_cast<uint32_t>(pid)) != exe;
       ++i) {
    usleep(10000);
  }
}

// Whether process `pid` ignores SIGTERM, as its status in /proc tells.
bool IgnoresSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

fs::path CopyOf(const fs::path& program, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(program, to);
  return to;
}

class StopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    upd::AttachRuntime(&ui);
    upd::InitGlobals();
  }
  void TearDown() override {
    upd::ReleaseGlobals();
    upd::AttachRuntime(nullptr);
  }

  // What StartUpdate learns of the caller before it stops the application.
  void CallerIs(uint32_t id) {
    upd::UpdaterState& state = *upd::Globals();
    state.callerProcessId = id;
    state.callerProcessName = upd::FindProcessNameById(id);
    state.callerExecutablePath = platform::ProcessExecutablePath(id);
  }

  testing_support::FakeRuntime ui;
};

TEST_F(StopApp, EndsEveryInstanceOfTheCallersFileButNoNamesake) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path app = CopyOf("/bin/sleep", fs::path(tmp.path()) / "app" / "myapp");
  fs::path other = CopyOf("/bin/sleep", fs::path(tmp.path()) / "other" / "myapp");

  pid_t first = Start({app.string(), "60"});
  pid_t second = Start({app.string(), "60"});
  pid_t namesake = Start({other.string(), "60"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(namesake, 0);
  AwaitExec(first, app);
  AwaitExec(second, app);
  AwaitExec(namesake, other);

  upd::Globals()->runDirectory = tmp.File("app");
  CallerIs(static_cast<uint32_t>(second));
  EXPECT_EQ(upd::Globals()->callerProcessName, "myapp");
  upd::StopRunningApplication();

  // asked to end, so that it could save its work
  EXPECT_EQ(EndedBy(first), SIGTERM);
  EXPECT_EQ(EndedBy(second), SIGTERM);
  EXPECT_EQ(EndedBy(namesake), -1);
  EXPECT_TRUE(platform::ProcessRunning(static_cast<uint32_t>(namesake)));
  Reap(first);
  Reap(second);
  Reap(namesake);
}

// Run by NeverEndsTheUpdaterItself in a copy of this program, whose file no
// other process runs (the test programs that ctest runs beside it would
// rightly be ended as instances of the same file).
TEST_F(StopApp, SelfStopChild) {
  if (getenv("STOP_APP_SELF_CHILD") == nullptr) GTEST_SKIP() << "run by NeverEndsTheUpdaterItself";
  CallerIs(platform::CurrentProcessId());
  ASSERT_FALSE(upd::Globals()->callerProcessName.empty());
  upd::StopRunningApplication();
  EXPECT_FALSE(platform::EndProcessByName(upd::Globals()->callerProcessName,
                                          upd::Globals()->callerExecutablePath));
}

TEST_F(StopApp, NeverEndsTheUpdaterItself) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path copy = CopyOf(platform::ExecutablePath(), fs::path(tmp.path()) / "selfstop");
  setenv("STOP_APP_SELF_CHILD", "1", 1);
  pid_t child = Start({copy.string(), "--gtest_filter=StopApp.SelfStopChild"});
  unsetenv("STOP_APP_SELF_CHILD");
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StopApp, ACallerRunningAProgramFromElsewhereIsTheOnlyOneEnded) {
  // an interpreter, say, that runs other programs besides the application
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path shared = CopyOf("/bin/sleep", fs::path(tmp.path()) / "usr" / "interp");
  pid_t app = Start({shared.string(), "60"});
  pid_t unrelated = Start({shared.string(), "61"});
  ASSERT_GT(app, 0);
  ASSERT_GT(unrelated, 0);
  AwaitExec(app, shared);
  AwaitExec(unrelated, shared);

  upd::Globals()->runDirectory = tmp.File("app");
  CallerIs(static_cast<uint32_t>(app));
  upd::StopRunningApplication();
  EXPECT_EQ(EndedBy(app), SIGTERM);
  EXPECT_EQ(EndedBy(unrelated), -1);
  Reap(app);
  Reap(unrelated);
}

TEST_F(StopApp, NoCallerEndsNothing) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path app = CopyOf("/bin/sleep", fs::path(tmp.path()) / "myapp");
  pid_t running = Start({app.string(), "60"});
  ASSERT_GT(running, 0);
  AwaitExec(running, app);

  // a third field that named no window, and an id no process has
  for (uint32_t id : {0u, 0x7ffffff0u}) {
    CallerIs(id);
    EXPECT_EQ(upd::Globals()->callerProcessName, "");
    upd::StopRunningApplication();
  }
  EXPECT_FALSE(platform::EndProcessByName("myapp", ""));
  EXPECT_FALSE(platform::EndProcessByName("", app.string()));
  EXPECT_EQ(EndedBy(running), -1);

  // the name is matched without regard to case, the file exactly
  EXPECT_TRUE(platform::EndProcessByName("MyApp", app.string()));
  EXPECT_EQ(EndedBy(running), SIGTERM);
  Reap(running);
}

TEST_F(StopApp, AProcessThatIgnoresTheRequestIsEndedOutright) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path shell = CopyOf("/bin/bash", fs::path(tmp.path()) / "stubborn");
  pid_t pid = Start({shell.string(), "-c", "trap '' TERM; while :; do sleep 0.05; done"});
  ASSERT_GT(pid, 0);
  AwaitExec(pid, shell);
  // until the shell ignores SIGTERM, which a loaded machine may take a while
  // to get to
  for (int i = 0; i < 500 && !IgnoresSigterm(pid); ++i) usleep(10000);
  ASSERT_TRUE(IgnoresSigterm(pid));

  platform::ProcessHandle held;
  ASSERT_TRUE(platform::HoldProcess(static_cast<uint32_t>(pid), shell.string(), held));
  EXPECT_TRUE(platform::TerminateProcess(held));
  EXPECT_EQ(EndedBy(pid), SIGKILL);
  Reap(pid);
}

TEST(HeldProcess, OnlyTheMatchingProcessIsHeld) {
  pid_t pid = Start({"/bin/sleep", "30"});
  ASSERT_GT(pid, 0);
  std::string exe = fs::canonical("/bin/sleep").string();
  AwaitExec(pid, exe);
  platform::ProcessHandle held;
  EXPECT_FALSE(platform::HoldProcess(static_cast<uint32_t>(pid), "/bin/other", held));
  EXPECT_FALSE(platform::HoldProcess(static_cast<uint32_t>(pid), "", held));
  EXPECT_FALSE(
      platform::HoldProcess(platform::CurrentProcessId(), platform::ExecutablePath(), held));
  EXPECT_FALSE(platform::HoldProcess(0, exe, held));
  EXPECT_EQ(held.id, 0u);
  ASSERT_TRUE(platform::HoldProcess(static_cast<uint32_t>(pid), exe, held));
  platform::ReleaseProcess(held);
  EXPECT_EQ(EndedBy(pid), -1) << "letting go ends nothing";
  Reap(pid);
}

// In a PID namespace of its own (root only) a process's id is given again at
// once, to a process of the same file: ending the one held must not reach it.
TEST(HeldProcess, AnIdGivenAgainIsNotEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a PID namespace of its own";
  std::string exe = fs::canonical("/bin/sleep").string();
  pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
    pid_t init = fork();
    if (init < 0) _exit(2);
    if (init > 0) {
      int status = 0;
      waitpid(init, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    // The namespace's first process: its own /proc, then the two lives of id 2.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0) {
      _exit(77);
    }
    auto startSleep = [&] {
      pid_t child = Start({exe, "30"});
      AwaitExec(child, exe);
      return child;
    };
    pid_t first = startSleep();
    platform::ProcessHandle held;
    if (!platform::HoldProcess(static_cast<uint32_t>(first), exe, held)) _exit(3);
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
    pid_t second = startSleep();
    if (second != first) _exit(77);
    bool gone = platform::TerminateProcess(held);
    bool secondRuns = waitpid(second, nullptr, WNOHANG) == 0;
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    _exit(gone && secondRuns ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace or id control here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the process that got the id again was ended";
}

TEST(ProcessList, ListsProcessesInAscendingOrderWithTheirNames) {
  std::vector<platform::ProcessRecord> list = platform::ListProcesses();
  ASSERT_FALSE(list.empty());
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);
  std::string self = platform::ExecutablePath();
  EXPECT_EQ(upd::FindProcessNameById(platform::CurrentProcessId()),
            self.substr(self.rfind('/') + 1));
}

}  // namespace
