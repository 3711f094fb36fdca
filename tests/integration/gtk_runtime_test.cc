// The gtk window runtime in a real window on a private X display.
#include "platform/ui/gtk/gtk_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/test_util.h"
#include "tests/support/x_session.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::Answer;
using platform::ui::Buttons;
using platform::ui::Control;
using platform::ui::GtkWindowInspection;
using platform::ui::Icon;

const char kTitle[] = "自动在线更新程序 V1.0";
const char kStartLabel[] = "已检测到新版本，正在更新中……";

auto* const environment = static_cast<testsupport::XSessionEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testsupport::XSessionEnvironment(false)));

using testing_support::WaitUntil;

// Whether the centre of `box`'s frame lies on the centre of `window`'s, give
// or take the title bars (a box on the screen's centre misses it by far more).
bool CentredOver(unsigned long box, unsigned long window) {
  testsupport::WindowGeometry b, w;
  if (!testsupport::FrameGeometry(box, &b) || !testsupport::FrameGeometry(window, &w)) return false;
  return std::abs((b.x + b.width / 2) - (w.x + w.width / 2)) <= 50 &&
         std::abs((b.y + b.height / 2) - (w.y + w.height / 2)) <= 50;
}

int Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunTool(argv);
}

// The window runs on the test's main thread, as in the program; the test
// drives it from a second thread, as a person and the updater's other
// threads would.
class GtkRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::XSession* session = environment->session();
    ASSERT_TRUE(session != nullptr && session->ok()) << (session ? session->error() : "");
    folder_ = tmp_.path();
    runtime_ = platform::ui::CreateGtkRuntime();
  }

  std::string Page(const std::string& name, const std::string& html) {
    fs::path path = folder_ / name;
    std::ofstream(path) << html;
    return "file://" + path.string();
  }

  // Runs the window until it ends. `driver` gets the window's X id once it is
  // on screen; the window is ended when the driver returns, if it still runs.
  int RunWindow(const platform::ui::WindowHandlers& handlers,
                std::function<void(unsigned long window)> driver) {
    ended_ = false;
    std::thread drive([&] {
      unsigned long window = testsupport::WaitForWindow(kTitle, 20000);
      EXPECT_NE(window, 0u) << "the window did not appear";
      if (window != 0) driver(window);
      runtime_->Quit(99);
    });
    platform::ui::WindowHandlers withTexts = handlers;
    withTexts.title = kTitle;
    withTexts.initialLabel = kStartLabel;
    int code = runtime_->Run(withTexts);
    ended_ = true;
    drive.join();
    return code;
  }

  GtkWindowInspection Inspect() {
    GtkWindowInspection seen;
    EXPECT_TRUE(platform::ui::InspectGtkRuntime(*runtime_, &seen));
    return seen;
  }

  testing_support::TempDir tmp_;
  fs::path folder_;
  std::unique_ptr<platform::ui::Runtime> runtime_;
  std::atomic<bool> ended_{false};
};

TEST_F(GtkRuntimeTest, WindowAndControlsSitWhereTheLayoutSays) {
  std::atomic<int> loaded{0};
  std::string page = Page("page.html",
                          "<html><head><title>update page</title></head>"
                          "<body>新版本说明</body></html>");
  platform::ui::WindowHandlers handlers;
  handlers.onCreate = [&] { runtime_->Navigate(page); };
  handlers.onPageLoaded = [&] { ++loaded; };
  int code = RunWindow(handlers, [&](unsigned long window) {
    // The outer size and place include the window manager's frame.
    testsupport::WindowGeometry frame, client;
    EXPECT_TRUE(WaitUntil([&] {
      return testsupport::FrameGeometry(window, &frame) && frame.width == 342 &&
             frame.height == 343;
    })) << frame.width
        << "x" << frame.height;
    EXPECT_EQ(frame.x, 50);
    EXPECT_EQ(frame.y, 50);
    ASSERT_TRUE(testsupport::ClientGeometry(window, &client));
    EXPECT_LT(client.width, 342);  // the frame takes its share

    ASSERT_TRUE(WaitUntil([&] { return loaded > 0; }, 20000));
    // The title may reach the view a moment after the load has finished.
    EXPECT_TRUE(WaitUntil([&] { return Inspect().pageTitle == "update page"; }));
    GtkWindowInspection seen = Inspect();
    EXPECT_EQ(seen.title, kTitle);
    EXPECT_FALSE(seen.resizable);
    EXPECT_EQ(seen.client.width, client.width);
    EXPECT_TRUE(seen.pageVisible);
    EXPECT_FALSE(seen.zipVisible);
    EXPECT_FALSE(seen.labelVisible);
    EXPECT_FALSE(seen.barVisible);
    EXPECT_EQ(seen.labelText, kStartLabel);
    EXPECT_EQ(seen.pageUri, page);
    EXPECT_EQ(runtime_->Text(Control::Label), kStartLabel);

    // Changes from another thread read back at once and reach the widgets.
    runtime_->SetVisible(Control::Label, true);
    runtime_->SetVisible(Control::ProgressBar, true);
    runtime_->SetText(Control::Label, "42%   1.50 KB/S");
    runtime_->SetVisible(Control::Zip, true);  // to be placed; it stays out of sight
    struct Bar {
      int set, stored;
      double drawn;
    };
    for (const Bar& b : {Bar{42, 42, 0.42}, Bar{105, 105, 1.0}, Bar{-3, 0, 0.0},
                         Bar{40000, 32767, 1.0}, Bar{100, 100, 1.0}}) {
      runtime_->SetProgressPosition(b.set);
      EXPECT_EQ(runtime_->ProgressPosition(), b.stored) << b.set;
      EXPECT_DOUBLE_EQ(Inspect().barFraction, b.drawn) << b.set;
    }
    // Shown widgets are placed on the toolkit's next layout pass.
    EXPECT_TRUE(WaitUntil([&] {
      seen = Inspect();
      return seen.bar.width > 1 && seen.label.width > 1 && seen.zip.width > 1;
    }));
    struct Place {
      const char* name;
      platform::ui::GtkRect actual, expected;
    };
    for (const Place& c :
         {Place{"page", seen.page, {-1, 0, 429, 283}}, Place{"bar", seen.bar, {0, 284, 336, 26}},
          Place{"label", seen.label, {47, 291, 248, 11}},
          Place{"zip", seen.zip, {360, -34, 26, 26}}}) {
      EXPECT_EQ(c.actual.x, c.expected.x) << c.name;
      EXPECT_EQ(c.actual.y, c.expected.y) << c.name;
      EXPECT_EQ(c.actual.width, c.expected.width) << c.name;
      EXPECT_EQ(c.actual.height, c.expected.height) << c.name;
    }
    EXPECT_TRUE(seen.labelVisible);
    EXPECT_TRUE(seen.barVisible);
    EXPECT_EQ(seen.labelText, "42%   1.50 KB/S");
    testsupport::SaveScreenshot(std::string(TEST_BINARY_DIR) + "/gtk_window_layout.png");
    runtime_->Quit(3);
  });
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(testsupport::WaitForNoWindow(kTitle, 5000));
}

TEST_F(GtkRuntimeTest, RightClickOnAHookedPageOpensNoMenu) {
  // The page notes every mouse press it sees in its title.
  std::string page = Page("click.html",
                          "<html><head><title>none</title></head><body style='height:100%'>"
                          "<script>document.onmousedown=function(e){document.title='down'+e.button}"
                          ";</script>点击</body></html>");
  for (bool hook : {true, false}) {
    SCOPED_TRACE(hook ? "hooked" : "not hooked");
    runtime_ = platform::ui::CreateGtkRuntime();
    std::atomic<int> loaded{0};
    platform::ui::WindowHandlers handlers;
    handlers.onCreate = [&] {
      if (hook) {
        EXPECT_TRUE(runtime_->HookPageContextMenu());
      }
      runtime_->Navigate(page);
    };
    handlers.onPageLoaded = [&] { ++loaded; };
    RunWindow(handlers, [&](unsigned long window) {
      ASSERT_TRUE(WaitUntil([&] { return loaded > 0 && Inspect().pageTitle == "none"; }, 20000));
      EXPECT_EQ(Inspect().contextMenuHooked, hook);
      std::string id = std::to_string(window);
      Xdotool({"mousemove", "--window", id, "150", "100"});
      Xdotool({"click", "3"});
      if (!hook) {
        EXPECT_TRUE(WaitUntil([&] {
          GtkWindowInspection now = Inspect();
          return now.contextMenusOpen == 1 && now.pageTitle == "down2";
        }));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
      }
      GtkWindowInspection seen = Inspect();
      EXPECT_EQ(seen.contextMenusOpen, hook ? 0 : 1);
      EXPECT_EQ(seen.pageTitle, hook ? "none" : "down2");
      Xdotool({"key", "Escape"});
      EXPECT_TRUE(WaitUntil([&] { return Inspect().contextMenusOpen == 0; }));

      // The left button still reaches the page.
      Xdotool({"mousemove", "--window", id, "150", "120"});
      Xdotool({"click", "1"});
      EXPECT_TRUE(WaitUntil([&] { return Inspect().pageTitle == "down0"; }));

      // Nor does the keyboard's menu key open one.
      Xdotool({"key", "shift+F10"});
      if (!hook) {
        EXPECT_TRUE(WaitUntil([&] { return Inspect().contextMenusOpen == 1; }));
        Xdotool({"key", "Escape"});
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(Inspect().contextMenusOpen, 0);
      }
    });
  }
}

TEST_F(GtkRuntimeTest, CloseRequestAsksTheHandler) {
  std::atomic<int> asked{0};
  std::atomic<bool> allow{false};
  platform::ui::WindowHandlers handlers;
  handlers.onCloseQuery = [&] {
    ++asked;
    return allow.load();
  };
  int code = RunWindow(handlers, [&](unsigned long window) {
    ASSERT_TRUE(testsupport::RequestClose(window));
    ASSERT_TRUE(WaitUntil([&] { return asked == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(testsupport::FindWindows(kTitle).size(), 1u);  // refused: it stays
    EXPECT_FALSE(ended_);

    // Being told to end is a close request too, refused alike.
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return asked == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended_);

    allow = true;
    ASSERT_TRUE(testsupport::RequestClose(window));
    EXPECT_TRUE(WaitUntil([&] { return ended_.load(); }));
  });
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(testsupport::WaitForNoWindow(kTitle, 5000));
  // The program is on its way out now: being told to end again (a closing
  // terminal's hang-up) must not end it midway, nor ask anything.
  kill(getpid(), SIGTERM);
  kill(getpid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(asked, 3);
}

TEST_F(GtkRuntimeTest, MessageBoxFromAnotherThreadWaitsForItsAnswer) {
  std::future<Answer> pending;
  RunWindow({}, [&](unsigned long) {
    struct Case {
      std::string caption, shownCaption;
      Buttons buttons;
      std::string keys;
      Answer answer;
    };
    const Case cases[] = {
        {"", "信息：", Buttons::Ok, "Return", Answer::Ok},
        {"是否取消", "是否取消", Buttons::YesNo, "alt+n", Answer::No},
        {"是否取消", "是否取消", Buttons::YesNo, "alt+y", Answer::Yes},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keys);
      auto answer = std::async(std::launch::async, [&] {
        return runtime_->MessageBox("正在下载数据", c.caption, c.buttons, Icon::Question);
      });
      unsigned long box = testsupport::WaitForWindow(c.shownCaption, 10000);
      ASSERT_NE(box, 0u);
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      Xdotool({"windowactivate", "--sync", std::to_string(box)});
      Xdotool({"key", "--clearmodifiers", c.keys});
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(answer.get(), c.answer);
      EXPECT_TRUE(testsupport::WaitForNoWindow(c.shownCaption, 5000));
    }
    // A box still open when the window ends is answered No, never left hanging.
    pending = std::async(std::launch::async, [&] {
      return runtime_->MessageBox("?", "是否取消", Buttons::YesNo, Icon::Question);
    });
    EXPECT_NE(testsupport::WaitForWindow("是否取消", 10000), 0u);
  });
  ASSERT_TRUE(pending.valid());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), Answer::No);
  EXPECT_EQ(runtime_->MessageBox("after", "", Buttons::Ok, Icon::None), Answer::Ok);
}

TEST_F(GtkRuntimeTest, WithdrawnQuestionsGiveWayToTheNextBoxOverTheWindow) {
  // The close question is asked on the toolkit's thread, as the program asks it.
  std::atomic<bool> answered{false};
  std::atomic<Answer> closeAnswer{Answer::Yes};
  platform::ui::WindowHandlers handlers;
  handlers.onCloseQuery = [&] {
    closeAnswer = runtime_->MessageBox("正在下载数据", "是否取消", Buttons::YesNo, Icon::Question);
    answered = true;
    return false;
  };
  RunWindow(handlers, [&](unsigned long window) {
    ASSERT_TRUE(testsupport::RequestClose(window));
    unsigned long question = testsupport::WaitForWindow("是否取消", 10000);
    ASSERT_NE(question, 0u);
    EXPECT_TRUE(WaitUntil([&] { return CentredOver(question, window); }));

    // Withdrawn, and the next box after it, from another thread as the
    // update's end would.
    runtime_->WithdrawQuestions();
    auto done = std::async(std::launch::async, [&] {
      return runtime_->MessageBox("更新完成", "", Buttons::Ok, Icon::Information);
    });
    unsigned long box = testsupport::WaitForWindow("信息：", 10000);
    ASSERT_NE(box, 0u);
    EXPECT_TRUE(testsupport::FindWindows("是否取消").empty()) << "the box opened over the question";
    EXPECT_TRUE(WaitUntil([&] { return answered.load(); }));
    EXPECT_EQ(closeAnswer.load(), Answer::No);
    EXPECT_TRUE(WaitUntil([&] { return CentredOver(box, window); }));

    // A box that is no question stays.
    runtime_->WithdrawQuestions();
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    Xdotool({"windowactivate", "--sync", std::to_string(box)});
    Xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), Answer::Ok);

    // A question asked from another thread is withdrawn alike.
    auto asked = std::async(std::launch::async, [&] {
      return runtime_->MessageBox("?", "是否取消", Buttons::YesNo, Icon::Question);
    });
    ASSERT_NE(testsupport::WaitForWindow("是否取消", 10000), 0u);
    runtime_->WithdrawQuestions();
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(asked.get(), Answer::No);
    EXPECT_TRUE(testsupport::WaitForNoWindow("是否取消", 5000));
    EXPECT_EQ(testsupport::FindWindows(kTitle).size(), 1u);
  });
}

}  // namespace
