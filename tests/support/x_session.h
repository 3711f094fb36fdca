// A private X display for window tests: Xvfb on a display number it picks
// itself, with a small window manager, so that frames, stacking and close
// requests behave as on a desktop. Also the few X tools the tests drive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace testsupport {

class XSession {
 public:
  // Starts Xvfb and openbox and points DISPLAY at them. ok() tells whether
  // it worked; error() says why not.
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  // Hands the toolkit's sanitizer suppressions to the programs this test
  // starts (the updater, the sample application), through LSAN_OPTIONS and
  // TSAN_OPTIONS.
  void ShareSanitizerSuppressions();

 private:
  bool ok_ = false;
  std::string error_;
  std::string display_;
  testing_support::BackgroundProcess xvfb_;
  testing_support::BackgroundProcess windowManager_;
  testing_support::TempDir suppressions_;
};

// The one X session of a window test program, as a gtest environment: it
// starts before the first test, with the hang watchdog, and ends after the
// last. With `forPrograms` the programs the tests start use it too: they get
// the toolkit's window runtime (UPDATER_UI=gtk) and its sanitizer
// suppressions.
class XSessionEnvironment : public ::testing::Environment {
 public:
  explicit XSessionEnvironment(bool forPrograms) : forPrograms_(forPrograms) {}
  void SetUp() override;
  void TearDown() override;
  // The session while the tests run; null before and after.
  XSession* session() const { return session_.get(); }

 private:
  bool forPrograms_;
  std::unique_ptr<XSession> session_;
};

// After `seconds`, prints every thread's stack of this process (when gdb is
// there) and aborts: a hung window test then says where it hung.
void StartHangWatchdog(int seconds);

// Runs `argv` to its end with DISPLAY as it is; returns its exit code (-1 when
// it could not run) and its standard output in `*out` when given.
int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr);
// The same with standard output going to `stdoutFd` when `out` is null.
int RunTool(const std::vector<std::string>& argv, std::string* out, int stdoutFd);

// Ids of the visible windows whose title is exactly `title`.
std::vector<unsigned long> FindWindows(const std::string& title);
// Waits up to `timeoutMs` for one such window; 0 when none appeared.
unsigned long WaitForWindow(const std::string& title, int timeoutMs);
// Waits up to `timeoutMs` until no such window is visible.
bool WaitForNoWindow(const std::string& title, int timeoutMs);

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
// The window's client area on the screen, and its outer frame (the window
// manager's frame around it, or the client area itself without one).
bool ClientGeometry(unsigned long window, WindowGeometry* geometry);
bool FrameGeometry(unsigned long window, WindowGeometry* geometry);
// The names in the window's _NET_WM_STATE, e.g. "_NET_WM_STATE_ABOVE".
std::string WindowState(unsigned long window);
// Asks the window manager to close the window, as its close button does.
bool RequestClose(unsigned long window);
// Saves a picture of the whole screen as PNG.
bool SaveScreenshot(const std::string& path);
// The id of the process that owns the window (_NET_WM_PID), 0 when unknown.
int WindowProcess(unsigned long window);
// Whether a process with this id still runs (a zombie counts as ended).
bool ProcessAlive(int pid);

}  // namespace testsupport
