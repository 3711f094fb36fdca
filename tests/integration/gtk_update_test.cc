// The updater's window end to end: the real program in its gtk runtime on a
// private X display, updating a folder from nginx on 127.0.0.1, driven with
// the window manager's close requests and the keyboard as a person would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/nginx.h"
#include "tests/support/test_util.h"
#include "tests/support/x_session.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WaitForNoWindow;
using testsupport::WaitForWindow;

const char kTitle[] = "自动在线更新程序 V1.0";
const char kQuestionCaption[] = "是否取消";
const char kMessageCaption[] = "信息：";

auto* const environment = static_cast<testsupport::XSessionEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testsupport::XSessionEnvironment(true)));

using testing_support::WaitUntil;

void Press(unsigned long window, const std::string& keys) {
  testsupport::RunTool({"xdotool", "windowactivate", "--sync", std::to_string(window)});
  testsupport::RunTool({"xdotool", "key", "--clearmodifiers", keys});
}

std::string Bin(const std::string& name) {
  return std::string(TEST_BINARY_DIR) + "/" + name;
}

// An application folder at version 1 with the updater beside it, and a
// version 2 package on a rate-limited server, so that a download lasts a
// few seconds over its eleven connections.
class GtkUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::XSession* session = environment->session();
    ASSERT_TRUE(session != nullptr && session->ok()) << (session ? session->error() : "");
    app_ = temp_.Folder("app");
    std::string served = temp_.Folder("served");
    std::string build = temp_.Folder("package");
    testing_support::WriteFile(build + "/version.txt", "2.0\n");
    testing_support::WriteFile(build + "/added.txt", "new in version 2\n");
    testing_support::WriteFile(build + "/data.bin", testing_support::PatternBytes(1500 * 1024, 7));
    ASSERT_EQ(
        testsupport::RunTool({"zip", "-q", "-j", "-0", served + "/pkg.zip", build + "/version.txt",
                              build + "/added.txt", build + "/data.bin"}),
        0);
    page_ = "file://" + temp_.File("page.html");
    testing_support::WriteFile(temp_.File("page.html"),
                               "<html><head><meta charset='utf-8'><title>更新</title></head>"
                               "<body><h3>示例程序 2.0</h3><p>正在为您更新……</p></body></html>");

    httptest::NginxOptions options;
    options.limitRate = 24 * 1024;
    server_ = std::make_unique<httptest::NginxServer>(served, options);
    ASSERT_TRUE(server_->ok()) << server_->error();
    package_ = server_->Url("/limited/pkg.zip");

    fs::copy_file(Bin("updater"), app_ + "/updater");
    fs::copy_file(Bin("sample-app"), app_ + "/sample-app");
    testing_support::WriteFile(app_ + "/version.txt", "1.0\n");
    testing_support::WriteFile(app_ + "/update.txt", package_ + "\n" + page_ + "\n");
    // The navigation sound is edited in a hive of this test's own.
    setenv("UPDATER_REGISTRY", temp_.File("registry.sqlite").c_str(), 1);
  }
  void TearDown() override { unsetenv("UPDATER_REGISTRY"); }

  std::string Version() { return testing_support::ReadFile(app_ + "/version.txt"); }

  // Starts the updater as an application does, with the given argument.
  unsigned long StartUpdater(const std::string& argument) {
    EXPECT_TRUE(updater_.Start({app_ + "/updater", argument}, temp_.File("updater.log")));
    unsigned long window = WaitForWindow(kTitle, 30000);
    EXPECT_NE(window, 0u) << testing_support::ReadFile(temp_.File("updater.log"));
    return window;
  }

  // The package file appears at its full size once the download has begun.
  bool DownloadRunning() {
    return WaitUntil([&] { return testing_support::PathExists(app_ + "/pkg.zip"); }, 30000);
  }

  void Screenshot(const std::string& name) {
    testsupport::SaveScreenshot(std::string(TEST_BINARY_DIR) + "/" + name);
  }

  testing_support::TempDir temp_;
  std::string app_, page_, package_;
  std::unique_ptr<httptest::NginxServer> server_;
  testing_support::BackgroundProcess updater_;
};

TEST_F(GtkUpdateTest, SampleApplicationUpdatesThroughItsButton) {
  testing_support::BackgroundProcess app;
  ASSERT_TRUE(app.Start({app_ + "/sample-app"}, temp_.File("app.log")));
  unsigned long appWindow = WaitForWindow("示例程序 1.0", 20000);
  ASSERT_NE(appWindow, 0u) << testing_support::ReadFile(temp_.File("app.log"));
  Press(appWindow, "alt+u");

  unsigned long window = WaitForWindow(kTitle, 30000);
  ASSERT_NE(window, 0u) << testing_support::ReadFile(temp_.File("app.log"));
  int updaterPid = testsupport::WindowProcess(window);
  EXPECT_GT(updaterPid, 0);
  // The updater ends the application that started it.
  EXPECT_NE(app.Wait(20000), -1) << "the application did not end";
  EXPECT_TRUE(WaitForNoWindow("示例程序 1.0", 5000));

  ASSERT_TRUE(DownloadRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Screenshot("gtk_update_mid_download.png");

  unsigned long done = WaitForWindow(kMessageCaption, 90000);
  ASSERT_NE(done, 0u) << "no completion message";
  EXPECT_EQ(Version(), "2.0\n");
  EXPECT_EQ(testing_support::ReadFile(app_ + "/added.txt"), "new in version 2\n");
  EXPECT_FALSE(testing_support::PathExists(app_ + "/temp"));
  EXPECT_FALSE(testing_support::PathExists(app_ + "/pkg.zip"));
  Screenshot("gtk_update_complete.png");
  Press(done, "Return");
  EXPECT_TRUE(WaitForNoWindow(kMessageCaption, 10000));

  // After the completion closing asks nothing.
  ASSERT_TRUE(testsupport::RequestClose(window));
  EXPECT_TRUE(WaitForNoWindow(kTitle, 10000));
  EXPECT_TRUE(testsupport::FindWindows(kQuestionCaption).empty());
  EXPECT_TRUE(WaitUntil([&] { return !testsupport::ProcessAlive(updaterPid); }, 10000));

  // Started again, the application is the new version.
  testing_support::BackgroundProcess again;
  ASSERT_TRUE(again.Start({app_ + "/sample-app"}, temp_.File("app2.log")));
  EXPECT_NE(WaitForWindow("示例程序 2.0", 20000), 0u);
}

TEST_F(GtkUpdateTest, CloseDuringDownloadAnsweredNoKeepsTheUpdateGoing) {
  unsigned long window = StartUpdater(package_ + "," + page_ + ",0");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return testsupport::WindowState(window).find("_NET_WM_STATE_ABOVE") != std::string::npos;
      },
      5000));
  ASSERT_TRUE(DownloadRunning());

  ASSERT_TRUE(testsupport::RequestClose(window));
  unsigned long question = WaitForWindow(kQuestionCaption, 10000);
  ASSERT_NE(question, 0u);
  // While it asks, the window is not kept above the question.
  EXPECT_EQ(testsupport::WindowState(window).find("_NET_WM_STATE_ABOVE"), std::string::npos);
  Press(question, "alt+n");
  EXPECT_TRUE(WaitForNoWindow(kQuestionCaption, 10000));
  EXPECT_EQ(testsupport::FindWindows(kTitle).size(), 1u);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return testsupport::WindowState(window).find("_NET_WM_STATE_ABOVE") != std::string::npos;
      },
      5000));

  // The download went on to the end.
  unsigned long done = WaitForWindow(kMessageCaption, 90000);
  ASSERT_NE(done, 0u);
  EXPECT_EQ(Version(), "2.0\n");
  Press(done, "Return");
  ASSERT_TRUE(WaitForNoWindow(kMessageCaption, 10000));
  ASSERT_TRUE(testsupport::RequestClose(window));
  int exitCode = updater_.Wait(15000);
  EXPECT_NE(exitCode, -1) << "the updater did not end";
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(testsupport::FindWindows(kQuestionCaption).empty());
}

TEST_F(GtkUpdateTest, CloseQuestionLeftOpenIsWithdrawnWhenTheUpdateEnds) {
  unsigned long window = StartUpdater(package_ + "," + page_ + ",0");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(DownloadRunning());
  ASSERT_TRUE(testsupport::RequestClose(window));
  ASSERT_NE(WaitForWindow(kQuestionCaption, 10000), 0u);

  // Nobody answers; the update completes and its box takes the question's place.
  unsigned long done = WaitForWindow(kMessageCaption, 90000);
  ASSERT_NE(done, 0u);
  EXPECT_TRUE(testsupport::FindWindows(kQuestionCaption).empty());
  EXPECT_EQ(Version(), "2.0\n");
  // The box sits over the updater's window.
  testsupport::WindowGeometry box, main;
  EXPECT_TRUE(WaitUntil([&] {
    return testsupport::FrameGeometry(done, &box) && testsupport::FrameGeometry(window, &main) &&
           std::abs((box.x + box.width / 2) - (main.x + main.width / 2)) <= 50 &&
           std::abs((box.y + box.height / 2) - (main.y + main.height / 2)) <= 50;
  })) << box.x
      << "," << box.y << " over " << main.x << "," << main.y;
  Screenshot("gtk_update_question_withdrawn.png");
  Press(done, "Return");
  ASSERT_TRUE(WaitForNoWindow(kMessageCaption, 10000));

  // The withdrawn question ended nothing; closing now asks nothing.
  EXPECT_EQ(testsupport::FindWindows(kTitle).size(), 1u);
  ASSERT_TRUE(testsupport::RequestClose(window));
  int exitCode = updater_.Wait(15000);
  EXPECT_NE(exitCode, -1) << "the updater did not end";
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(testsupport::FindWindows(kQuestionCaption).empty());
}

TEST_F(GtkUpdateTest, CloseDuringDownloadAnsweredYesEndsTheProgram) {
  unsigned long window = StartUpdater(package_ + "," + page_ + ",0");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(DownloadRunning());
  ASSERT_TRUE(testsupport::RequestClose(window));
  unsigned long question = WaitForWindow(kQuestionCaption, 10000);
  ASSERT_NE(question, 0u);
  Press(question, "alt+y");
  int exitCode = updater_.Wait(15000);
  ASSERT_NE(exitCode, -1) << "the updater did not end";
  EXPECT_EQ(exitCode, 1) << "a cancelled update is not installed";
  EXPECT_TRUE(WaitForNoWindow(kTitle, 5000));
  // Cancelled: nothing was installed, and the partial package is removed.
  EXPECT_EQ(Version(), "1.0\n");
  EXPECT_FALSE(testing_support::PathExists(app_ + "/pkg.zip"));
  EXPECT_FALSE(testing_support::PathExists(app_ + "/added.txt"));
}

TEST_F(GtkUpdateTest, CloseWhenNothingDownloadsAsksNothing) {
  // A package that does not exist: the download never runs.
  unsigned long window = StartUpdater(server_->Url("/missing.zip") + "," + page_ + ",0");
  ASSERT_NE(window, 0u);
  // The failure says why in a box of its own.
  unsigned long failure = WaitForWindow(kMessageCaption, 20000);
  ASSERT_NE(failure, 0u);
  Press(failure, "Return");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(testsupport::RequestClose(window));
  int exitCode = updater_.Wait(15000);
  EXPECT_NE(exitCode, -1) << "the updater did not end";
  EXPECT_EQ(exitCode, 1) << "a failed update is not installed";
  EXPECT_TRUE(testsupport::FindWindows(kQuestionCaption).empty());
  EXPECT_EQ(Version(), "1.0\n");
}

TEST_F(GtkUpdateTest, APackageWithoutItsSignatureIsRefusedInTheWindow) {
  // The publisher's key is beside the updater, but the server has no
  // signature for the package.
  std::string keys = temp_.Folder("keys");
  ASSERT_EQ(testsupport::RunTool(
                {"minisign", "-G", "-W", "-p", app_ + "/updater.pub", "-s", keys + "/secret.key"}),
            0);
  unsigned long window = StartUpdater(server_->Url("/pkg.zip") + "," + page_ + ",0");
  ASSERT_NE(window, 0u);
  unsigned long box = WaitForWindow(kMessageCaption, 60000);
  ASSERT_NE(box, 0u) << testing_support::ReadFile(temp_.File("updater.log"));
  Screenshot("gtk_update_signature_failed.png");
  EXPECT_EQ(Version(), "1.0\n");
  EXPECT_FALSE(testing_support::PathExists(app_ + "/added.txt"));
  EXPECT_FALSE(testing_support::PathExists(app_ + "/pkg.zip"));
  EXPECT_FALSE(testing_support::PathExists(app_ + "/temp"));
  Press(box, "Return");
  ASSERT_TRUE(WaitForNoWindow(kMessageCaption, 10000));
  // The update is over: closing asks nothing, and ends with the code of an
  // update that was not installed.
  ASSERT_TRUE(testsupport::RequestClose(window));
  EXPECT_EQ(updater_.Wait(15000), 1);
  EXPECT_TRUE(testsupport::FindWindows(kQuestionCaption).empty());
}

TEST_F(GtkUpdateTest, StartedDirectlyItSaysSoAndEnds) {
  ASSERT_TRUE(updater_.Start({app_ + "/updater"}, temp_.File("updater.log")));
  unsigned long box = WaitForWindow(kMessageCaption, 30000);
  ASSERT_NE(box, 0u) << testing_support::ReadFile(temp_.File("updater.log"));
  EXPECT_TRUE(testsupport::FindWindows(kTitle).empty());  // no update window
  Press(box, "Return");
  int exitCode = updater_.Wait(15000);
  EXPECT_NE(exitCode, -1) << "the updater did not end";
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(Version(), "1.0\n");
}

}  // namespace
