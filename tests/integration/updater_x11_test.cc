// Window services over a private Xvfb: the owner of a window, finding a
// window by its title, and ending the application through its window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/window.h"
#include "tests/support/nginx.h"
#include "tests/support/test_util.h"

// Last: Xlib's macros (None, Bool, Status) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;

// How a program that a test started ended: the signal, 0 when it exited, -1
// while it still runs.
int EndedBy(testing_support::BackgroundProcess& process) {
  int code = process.Wait(0);
  if (code < 0) return -1;
  return process.EndedBySignal() ? code - 128 : 0;
}

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xmessage", X_OK) != 0 ||
        access("/usr/bin/xprop", X_OK) != 0 || access("/usr/bin/xdpyinfo", X_OK) != 0) {
      GTEST_SKIP() << "needs Xvfb, xmessage, xprop and xdpyinfo (scripts/setup installs them)";
    }
    // Other sessions on this machine may run X servers that this process
    // cannot see, and a display number whose lock looks stale to us may still
    // be served by one of them. A random high number and a screen height of
    // our own make sure the display reached is the server started here.
    // Without -noreset the server resets whenever its last client leaves,
    // and a client starting during a reset is dropped unanswered; the tests'
    // short look-ups leave it without clients all the time.
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 10 && display_.empty(); ++attempt) {
      std::string number = std::to_string(std::uniform_int_distribution<int>(1000, 30000)(random));
      std::string height = std::to_string(std::uniform_int_distribution<int>(400, 599)(random));
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      testing_support::ChildOptions options;
      options.passFd = fds[1];
      xvfb_.Start({"/usr/bin/Xvfb", ":" + number, "-displayfd", "3", "-screen", "0",
                   "640x" + height + "x24", "-nolisten", "tcp", "-noreset"},
                  options);
      close(fds[1]);
      std::string announced;
      char c = 0;
      while (read(fds[0], &c, 1) == 1 && c != '\n') announced += c;
      close(fds[0]);
      if (announced == number) {
        auto info = testing_support::RunProgram({"/usr/bin/xdpyinfo", "-display", ":" + number});
        if (info.output.find(" 640x" + height + " pixels") != std::string::npos) {
          display_ = ":" + number;
          break;
        }
      }
      xvfb_.Stop();
    }
    ASSERT_FALSE(display_.empty()) << "no private Xvfb could be started";
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override {
    clients_.clear();
    xvfb_.Stop();
    unsetenv("DISPLAY");
  }

  // Starts a copy of xmessage at `path` with a window titled `title`, owned
  // by it as its _NET_WM_PID says. Returns the window, 0 on failure.
  uint64_t Client(const fs::path& path, const std::string& title,
                  testing_support::BackgroundProcess** process) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/usr/bin/xmessage", path);
    clients_.push_back(std::make_unique<testing_support::BackgroundProcess>());
    *process = clients_.back().get();
    if (!(*process)->Start(
            {path.string(), "-display", display_, "-title", title, "an application"})) {
      return 0;
    }
    uint64_t window = 0;
    for (int i = 0; i < 500 && window == 0; ++i) {
      window = platform::FindTopLevelWindowByTitle(title);
      if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (window == 0) return 0;
    auto set = testing_support::RunProgram(
        {"/usr/bin/xprop", "-display", display_, "-id", std::to_string(window), "-f", "_NET_WM_PID",
         "32c", "-set", "_NET_WM_PID", std::to_string((*process)->pid())});
    return set.exitCode == 0 ? window : 0;
  }

  testing_support::TempDir tmp_;
  testing_support::BackgroundProcess xvfb_;
  std::string display_;
  std::vector<std::unique_ptr<testing_support::BackgroundProcess>> clients_;
};

TEST_F(X11, FindsAWindowByTitleAndItsOwner) {
  testing_support::BackgroundProcess* app = nullptr;
  uint64_t window = Client(tmp_.path() + "/app/myapp", "myapp", &app);
  ASSERT_NE(window, 0u);
  const uint32_t pid = static_cast<uint32_t>(app->pid());
  EXPECT_EQ(platform::WindowOwnerProcess(window), pid);
  // a window inside it (one of its widgets) has the same owner
  auto tree = testing_support::RunProgram(
      {"/usr/bin/xwininfo", "-display", display_, "-children", "-id", std::to_string(window)});
  size_t listed = tree.output.find("child");
  size_t hex = tree.output.find("0x", listed == std::string::npos ? 0 : listed);
  ASSERT_NE(listed, std::string::npos) << tree.output;
  ASSERT_NE(hex, std::string::npos) << tree.output;
  uint64_t inner = std::stoull(tree.output.substr(hex), nullptr, 16);
  EXPECT_NE(inner, window);
  EXPECT_EQ(platform::WindowOwnerProcess(inner), pid);
  EXPECT_EQ(platform::FindTopLevelWindowByTitle("myap"), 0u);
  EXPECT_EQ(platform::FindTopLevelWindowByTitle("no such window"), 0u);
  // a handle that names no window is no error that ends the program
  EXPECT_EQ(platform::WindowOwnerProcess(0x3fffff), 0u);
  EXPECT_EQ(platform::WindowOwnerProcess(0), 0u);

  unsetenv("DISPLAY");
  EXPECT_EQ(platform::WindowOwnerProcess(window), 0u);
  EXPECT_EQ(platform::FindTopLevelWindowByTitle("myapp"), 0u);
}

// Errors on a connection of the program's own (a toolkit's, on its own
// thread) while look-ups swap Xlib's process-wide error handler: each one
// reaches the handler its owner set, none is swallowed, nothing ends the
// process, and ThreadSanitizer finds no race on the handler's state.
int errorsSeen = 0;
int CountError(Display*, XErrorEvent*) {
  ++errorsSeen;
  return 0;
}

TEST_F(X11, ErrorsOfAnotherConnectionReachTheirOwnHandlerWhileLookUpsRun) {
  Display* toolkit = XOpenDisplay(display_.c_str());
  ASSERT_NE(toolkit, nullptr);
  XErrorHandler before = XSetErrorHandler(CountError);
  errorsSeen = 0;
  // What a session passes errors on to is learnt by the first one.
  EXPECT_EQ(platform::FindTopLevelWindowByTitle("no such window"), 0u);
  std::atomic<bool> done{false};
  std::thread lookUps([&] {
    while (!done) {
      EXPECT_EQ(platform::FindTopLevelWindowByTitle("no such window"), 0u);
      EXPECT_EQ(platform::WindowOwnerProcess(0x3fffff), 0u);
    }
  });
  const int kErrors = 200;
  for (int i = 0; i < kErrors; ++i) {
    // a window that does not exist: BadWindow, reported at the sync
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(toolkit, 0x3ffffe, XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format,
                       &items, &after, &data);
    if (data != nullptr) XFree(data);
    XSync(toolkit, False);
  }
  done = true;
  lookUps.join();
  EXPECT_EQ(errorsSeen, kErrors);
  XSetErrorHandler(before);
  XCloseDisplay(toolkit);
}

TEST_F(X11, AWindowTitledWithTheNameEndsItsOwnerWhenItRunsTheCallersFile) {
  // The owner's own name differs, so only the window can lead to it.
  fs::path program = tmp_.path() + "/app/launcher";
  testing_support::BackgroundProcess* owner = nullptr;
  ASSERT_NE(Client(program, "myapp", &owner), 0u);
  EXPECT_TRUE(platform::EndProcessByName("myapp", program.string()));
  EXPECT_EQ(EndedBy(*owner), SIGTERM);
}

TEST_F(X11, AWindowOfAnotherProgramIsNotFollowed) {
  fs::path stranger = tmp_.path() + "/other/stranger";
  testing_support::BackgroundProcess* strangerPid = nullptr;
  ASSERT_NE(Client(stranger, "myapp", &strangerPid), 0u);
  fs::path program = tmp_.path() + "/app/myapp";
  testing_support::BackgroundProcess* app = nullptr;
  ASSERT_NE(Client(program, "the application", &app), 0u);

  // the window's owner runs another file: the listed process is ended instead
  EXPECT_TRUE(platform::EndProcessByName("myapp", program.string()));
  EXPECT_EQ(EndedBy(*app), SIGTERM);
  EXPECT_EQ(EndedBy(*strangerPid), -1);
}

// The whole road: the application's window names the process that the
// updater ends before it replaces the application's files.
TEST_F(X11, TheUpdaterEndsTheApplicationThatStartedIt) {
  std::string app = tmp_.Folder("app");
  std::string root = tmp_.Folder("root");
  fs::copy_file(std::string(TEST_BINARY_DIR) + "/updater", app + "/updater");
  testing_support::WriteFile(app + "/version.txt", "1\n");
  testing_support::WriteFile(tmp_.Folder("src") + "/version.txt", "2\n");
  auto zip = testing_support::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys,zipfile\n"
       "with zipfile.ZipFile(sys.argv[2],'w') as z: z.write(sys.argv[1],'version.txt')\n",
       tmp_.path() + "/src/version.txt", root + "/pkg.zip"});
  ASSERT_EQ(zip.exitCode, 0);
  testing_support::WriteFile(root + "/page.html", "<html></html>\n");
  httptest::NginxServer server(root);
  ASSERT_TRUE(server.ok()) << server.error();

  testing_support::BackgroundProcess* application = nullptr;
  uint64_t window = Client(app + "/myapp", "the application", &application);
  ASSERT_NE(window, 0u);
  std::string argument =
      server.Url("/pkg.zip") + "," + server.Url("/page.html") + "," + std::to_string(window);
  testing_support::ChildOptions options;
  options.output = tmp_.File("log");
  options.ownGroup = true;
  options.env = {"UPDATER_UI=terminal", "DISPLAY=" + display_,
                 "UPDATER_REGISTRY=" + tmp_.File("registry.sqlite")};
  testing_support::BackgroundProcess child;
  ASSERT_TRUE(child.Start({app + "/updater", argument}, options));
  auto exitCode = child.WaitOrStop(60000);
  std::string output = testing_support::ReadFile(tmp_.File("log"));
  ASSERT_TRUE(exitCode.has_value()) << output;
  EXPECT_EQ(*exitCode, 0) << output;
  EXPECT_EQ(EndedBy(*application), SIGTERM) << output;
  EXPECT_EQ(testing_support::ReadFile(app + "/version.txt"), "2\n") << output;
}

}  // namespace
