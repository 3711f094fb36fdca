// Ending the running application: only processes that run the caller's own
// executable file, never a namesake and never the updater.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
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

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

using Process = std::unique_ptr<testing_support::BackgroundProcess>;

// Output goes nowhere, so that a child that outlives a failed test does not
// hold the test's output open.
Process Start(const std::vector<std::string>& args) {
  auto process = std::make_unique<testing_support::BackgroundProcess>();
  if (!process->Start(args)) return nullptr;
  return process;
}

// The signal that ended the process, 0 when it exited, -1 while it still runs.
int EndedBy(const Process& process) {
  int code = process->Wait(0);
  if (code < 0) return -1;
  return process->EndedBySignal() ? code - 128 : 0;
}

uint32_t IdOf(const Process& process) {
  return static_cast<uint32_t>(process->pid());
}

// Waits until the spawned program has replaced itself with its executable.
void AwaitExec(const Process& process, const fs::path& exe) {
  for (int i = 0; i < 500 && platform::ProcessExecutablePath(IdOf(process)) != exe; ++i) {
    usleep(10000);
  }
}

// Whether the process ignores SIGTERM, as its status in /proc tells.
bool IgnoresSigterm(const Process& process) {
  std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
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

  Process first = Start({app.string(), "60"});
  Process second = Start({app.string(), "60"});
  Process namesake = Start({other.string(), "60"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_TRUE(namesake);
  AwaitExec(first, app);
  AwaitExec(second, app);
  AwaitExec(namesake, other);

  upd::Globals()->runDirectory = tmp.File("app");
  CallerIs(IdOf(second));
  EXPECT_EQ(upd::Globals()->callerProcessName, "myapp");
  upd::StopRunningApplication();

  // asked to end, so that it could save its work
  EXPECT_EQ(EndedBy(first), SIGTERM);
  EXPECT_EQ(EndedBy(second), SIGTERM);
  EXPECT_EQ(EndedBy(namesake), -1);
  EXPECT_TRUE(platform::ProcessRunning(IdOf(namesake)));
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
  Process child = Start({copy.string(), "--gtest_filter=StopApp.SelfStopChild"});
  unsetenv("STOP_APP_SELF_CHILD");
  ASSERT_TRUE(child);
  int code = child->Wait(120000);
  EXPECT_FALSE(child->EndedBySignal()) << "ended by signal " << code - 128;
  EXPECT_EQ(code, 0);
}

TEST_F(StopApp, ACallerRunningAProgramFromElsewhereIsTheOnlyOneEnded) {
  // an interpreter, say, that runs other programs besides the application
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path shared = CopyOf("/bin/sleep", fs::path(tmp.path()) / "usr" / "interp");
  Process app = Start({shared.string(), "60"});
  Process unrelated = Start({shared.string(), "61"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(unrelated);
  AwaitExec(app, shared);
  AwaitExec(unrelated, shared);

  upd::Globals()->runDirectory = tmp.File("app");
  CallerIs(IdOf(app));
  upd::StopRunningApplication();
  EXPECT_EQ(EndedBy(app), SIGTERM);
  EXPECT_EQ(EndedBy(unrelated), -1);
}

TEST_F(StopApp, NoCallerEndsNothing) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path app = CopyOf("/bin/sleep", fs::path(tmp.path()) / "myapp");
  Process running = Start({app.string(), "60"});
  ASSERT_TRUE(running);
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
}

TEST_F(StopApp, AProcessThatIgnoresTheRequestIsEndedOutright) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::path shell = CopyOf("/bin/bash", fs::path(tmp.path()) / "stubborn");
  Process stubborn = Start({shell.string(), "-c", "trap '' TERM; while :; do sleep 0.05; done"});
  ASSERT_TRUE(stubborn);
  AwaitExec(stubborn, shell);
  // until the shell ignores SIGTERM, which a loaded machine may take a while
  // to get to
  for (int i = 0; i < 500 && !IgnoresSigterm(stubborn); ++i) usleep(10000);
  ASSERT_TRUE(IgnoresSigterm(stubborn));

  platform::ProcessHandle held;
  ASSERT_TRUE(platform::HoldProcess(IdOf(stubborn), shell.string(), held));
  EXPECT_TRUE(platform::TerminateProcess(held));
  EXPECT_EQ(EndedBy(stubborn), SIGKILL);
}

TEST(HeldProcess, OnlyTheMatchingProcessIsHeld) {
  Process sleeper = Start({"/bin/sleep", "30"});
  ASSERT_TRUE(sleeper);
  std::string exe = fs::canonical("/bin/sleep").string();
  AwaitExec(sleeper, exe);
  platform::ProcessHandle held;
  EXPECT_FALSE(platform::HoldProcess(IdOf(sleeper), "/bin/other", held));
  EXPECT_FALSE(platform::HoldProcess(IdOf(sleeper), "", held));
  EXPECT_FALSE(
      platform::HoldProcess(platform::CurrentProcessId(), platform::ExecutablePath(), held));
  EXPECT_FALSE(platform::HoldProcess(0, exe, held));
  EXPECT_EQ(held.id, 0u);
  ASSERT_TRUE(platform::HoldProcess(IdOf(sleeper), exe, held));
  platform::ReleaseProcess(held);
  EXPECT_EQ(EndedBy(sleeper), -1) << "letting go ends nothing";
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
      Process child = Start({exe, "30"});
      if (child) AwaitExec(child, exe);
      return child;
    };
    Process first = startSleep();
    if (!first) _exit(2);
    const pid_t id = first->pid();
    platform::ProcessHandle held;
    if (!platform::HoldProcess(IdOf(first), exe, held)) _exit(3);
    first->Signal(SIGKILL);
    first->Wait(5000);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << id - 1;
    Process second = startSleep();
    if (!second || second->pid() != id) _exit(77);
    bool gone = platform::TerminateProcess(held);
    bool secondRuns = EndedBy(second) == -1;
    second.reset();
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
