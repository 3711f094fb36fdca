// The Windows window runtime on the system's own windows: the runtime runs
// on a thread of its own, as the updater's main thread runs it, and the test
// reads the window with the system's calls from outside.
#include "platform/ui/win32/win32_runtime.h"

#include <gtest/gtest.h>
#include <windows.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#undef MessageBox

#include "platform/win32/wide.h"
#include "platform/window.h"

namespace {

using platform::ui::Answer;
using platform::ui::Buttons;
using platform::ui::Control;
using platform::ui::Icon;

template <typename F>
bool WaitUntil(F condition, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (condition()) return true;
    Sleep(20);
  }
  return condition();
}

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

HWND ControlOf(HWND window, Control control) {
  return GetDlgItem(window, platform::ui::kControlIdBase + static_cast<int>(control));
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

RECT PlaceIn(HWND parent, HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

class Win32RuntimeTest : public ::testing::Test {
 protected:
  void Start(const std::string& title) {
    handlers_.title = title;
    handlers_.initialLabel = "已检测到新版本，正在更新中……";
    handlers_.onCreate = [this] { created_ = true; };
    handlers_.onCloseQuery = [this] {
      ++closeQuestions_;
      return allowClose_.load();
    };
    runner_ = std::thread([this] { exitCode_ = runtime_->Run(handlers_); });
    ASSERT_TRUE(WaitUntil([&] {
      window_ = reinterpret_cast<HWND>(
          static_cast<uintptr_t>(platform::FindTopLevelWindowByTitle(title)));
      return window_ != nullptr && IsWindowVisible(window_);
    }));
  }
  void TearDown() override {
    runtime_->Quit(7);
    if (runner_.joinable()) runner_.join();
  }

  std::unique_ptr<platform::ui::Runtime> runtime_ = platform::ui::CreateWin32Runtime();
  platform::ui::WindowHandlers handlers_;
  std::thread runner_;
  std::atomic<int> exitCode_{-1};
  std::atomic<bool> created_{false};
  std::atomic<int> closeQuestions_{0};
  std::atomic<bool> allowClose_{false};
  HWND window_ = nullptr;
};

TEST_F(Win32RuntimeTest, WindowFrameAndControlsPlaces) {
  Start("自动在线更新程序 V1.0 窗口");
  EXPECT_TRUE(created_);
  EXPECT_EQ(TextOf(window_), L"自动在线更新程序 V1.0 窗口");
  RECT outer;
  GetWindowRect(window_, &outer);
  EXPECT_EQ(outer.left, 50);
  EXPECT_EQ(outer.top, 50);
  EXPECT_EQ(outer.right - outer.left, 342);
  EXPECT_EQ(outer.bottom - outer.top, 343);
  EXPECT_FALSE(GetWindowLongW(window_, GWL_STYLE) & WS_THICKFRAME);  // not resizable

  HWND bar = ControlOf(window_, Control::ProgressBar);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(ClassOf(bar), PROGRESS_CLASSW);
  RECT barPlace = PlaceIn(window_, bar);
  EXPECT_EQ(barPlace.left, 0);
  EXPECT_EQ(barPlace.top, 284);
  EXPECT_EQ(barPlace.right - barPlace.left, 336);
  EXPECT_EQ(barPlace.bottom - barPlace.top, 26);
  HWND page = ControlOf(window_, Control::Page);
  HWND label = ControlOf(window_, Control::Label);
  HWND zip = ControlOf(window_, Control::Zip);
  ASSERT_TRUE(page && label && zip);
  RECT labelPlace = PlaceIn(window_, label);
  EXPECT_EQ(labelPlace.left, 47);
  EXPECT_EQ(labelPlace.top, 291);
  EXPECT_EQ(labelPlace.right - labelPlace.left, 248);
  EXPECT_EQ(labelPlace.bottom - labelPlace.top, 11);
  EXPECT_EQ(TextOf(label), L"已检测到新版本，正在更新中……");
  // The label lies over the bar: above it in the order of siblings.
  bool labelAbove = false;
  for (HWND w = GetWindow(bar, GW_HWNDPREV); w != nullptr; w = GetWindow(w, GW_HWNDPREV))
    labelAbove = labelAbove || w == label;
  EXPECT_TRUE(labelAbove);
  EXPECT_TRUE(IsWindowVisible(page));
  EXPECT_FALSE(IsWindowVisible(zip));
  EXPECT_EQ(PlaceIn(window_, page).right - PlaceIn(window_, page).left, 429);
}

TEST_F(Win32RuntimeTest, PropertiesFromAnyThreadReachTheWindow) {
  Start("runtime properties");
  HWND bar = ControlOf(window_, Control::ProgressBar);
  HWND label = ControlOf(window_, Control::Label);
  ASSERT_TRUE(bar && label);
  struct Case {
    int set, stored, drawn;
  };
  for (Case c : {Case{40, 40, 40}, Case{150, 150, 100}, Case{-5, 0, 0}, Case{40000, 32767, 100}}) {
    runtime_->SetProgressPosition(c.set);
    EXPECT_EQ(runtime_->ProgressPosition(), c.stored) << c.set;
    EXPECT_TRUE(WaitUntil([&] { return SendMessageW(bar, PBM_GETPOS, 0, 0) == c.drawn; })) << c.set;
  }
  runtime_->SetText(Control::Label, "正在下载 50%");
  EXPECT_EQ(runtime_->Text(Control::Label), "正在下载 50%");
  EXPECT_TRUE(WaitUntil([&] { return TextOf(label) == L"正在下载 50%"; }));
  runtime_->SetVisible(Control::ProgressBar, false);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(bar); }));
  runtime_->SetAlwaysOnTop(true);
  EXPECT_TRUE(
      WaitUntil([&] { return (GetWindowLongW(window_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }));
  runtime_->SetAlwaysOnTop(false);
  EXPECT_TRUE(
      WaitUntil([&] { return (GetWindowLongW(window_, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }));
  runtime_->Navigate("http://127.0.0.1:1/page.html");
  EXPECT_EQ(runtime_->Text(Control::Page), "http://127.0.0.1:1/page.html");
}

// A box on its own, answered by the test through its buttons.
HWND FindBox(const std::wstring& caption) {
  HWND box = nullptr;
  WaitUntil([&] {
    box = FindWindowW(L"#32770", caption.c_str());
    return box != nullptr && IsWindowVisible(box);
  });
  return box;
}

TEST_F(Win32RuntimeTest, MessageBoxesAreAnsweredByTheirButtons) {
  Start("runtime boxes");
  struct Case {
    Buttons buttons;
    const char* caption;
    int press;
    Answer answer;
  };
  const Case cases[] = {
      {Buttons::Ok, "", IDOK, Answer::Ok},
      {Buttons::YesNo, "是否取消", IDYES, Answer::Yes},
      {Buttons::YesNo, "是否取消", IDNO, Answer::No},
  };
  for (const Case& c : cases) {
    std::atomic<int> answer{-1};
    std::thread asker([&] {
      answer =
          static_cast<int>(runtime_->MessageBox("更新完成", c.caption, c.buttons, Icon::Question));
    });
    HWND box = FindBox(platform::win32::Widen(*c.caption ? c.caption : "信息："));
    ASSERT_NE(box, nullptr) << c.caption;
    EXPECT_EQ(GetDlgItem(box, IDYES) != nullptr, c.buttons == Buttons::YesNo);
    EXPECT_EQ(GetDlgItem(box, IDNO) != nullptr, c.buttons == Buttons::YesNo);
    // The window goes on being served while the box waits.
    runtime_->SetText(Control::Label, c.caption);
    EXPECT_TRUE(WaitUntil([&] {
      return TextOf(ControlOf(window_, Control::Label)) == platform::win32::Widen(c.caption);
    }));
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.press, BN_CLICKED), 0);
    asker.join();
    EXPECT_EQ(answer, static_cast<int>(c.answer)) << c.caption;
  }
  // A question still open when the window ends gets No.
  std::atomic<int> answer{-1};
  std::thread asker([&] {
    answer =
        static_cast<int>(runtime_->MessageBox("还在吗", "问题", Buttons::YesNo, Icon::Warning));
  });
  ASSERT_NE(FindBox(L"问题"), nullptr);
  runtime_->Quit(3);
  runner_.join();
  asker.join();
  EXPECT_EQ(answer, static_cast<int>(Answer::No));
  EXPECT_EQ(exitCode_, 3);
}

TEST_F(Win32RuntimeTest, CloseQuestionRefusedThenAccepted) {
  Start("runtime close");
  PostMessageW(window_, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return closeQuestions_ == 1; }));
  Sleep(200);
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_EQ(exitCode_, -1);
  allowClose_ = true;
  PostMessageW(window_, WM_CLOSE, 0, 0);
  runner_.join();
  EXPECT_EQ(closeQuestions_, 2);
  EXPECT_EQ(exitCode_, 0);
  EXPECT_FALSE(IsWindow(window_));
}

}  // namespace
