// The Windows window runtime on the system's own windows: the runtime runs
// on a thread of its own, as the updater's main thread runs it, and the test
// reads the window with the system's calls from outside.
//
// The page: the prefix of these tests has no HTML engine (Wine's Gecko is not
// installed and mshtml is disabled through WINEDLLOVERRIDES, so Wine offers
// no download). Wine's WebBrowser control is still created; its navigation
// fetches the page (the test's server sees the GET) and then reports a
// navigation error, so no document window and no document-complete come.
// The same tests run a second time with the control's DLL disabled too
// (UPDATER_TEST_PAGE=none), where the control cannot be created at all.
#include "platform/ui/win32/win32_runtime.h"

// winsock2.h before windows.h.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#undef MessageBox

#include "platform/ui/win32/page_hook.h"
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

// Whether this run expects the WebBrowser control to be created (see the
// top of the file).
bool ControlExpected() {
  const char* page = std::getenv("UPDATER_TEST_PAGE");
  return page == nullptr || std::string(page) != "none";
}

class Win32RuntimeTest : public ::testing::Test {
 protected:
  void Start(const std::string& title) {
    // The run without the control goes on at the same time on the same
    // display: its windows have titles of their own.
    handlers_.title = ControlExpected() ? title : title + " (no control)";
    handlers_.initialLabel = "已检测到新版本，正在更新中……";
    handlers_.onCreate = [this] { created_ = true; };
    handlers_.onCloseQuery = [this] {
      ++closeQuestions_;
      return allowClose_.load();
    };
    handlers_.onPageLoaded = [this] { ++pagesLoaded_; };
    runner_ = std::thread([this] {
      exitCode_ = runtime_->Run(handlers_);
      ended_ = true;
    });
    ASSERT_TRUE(WaitUntil([&] {
      window_ = reinterpret_cast<HWND>(
          static_cast<uintptr_t>(platform::FindTopLevelWindowByTitle(handlers_.title)));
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
  std::atomic<int> pagesLoaded_{0};
  std::atomic<bool> ended_{false};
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

// A one-page HTTP server on 127.0.0.1 that records each request line.
class PageServer {
 public:
  PageServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    closesocket(listener_);  // ends the accept
    thread_.join();
    WSACleanup();
  }
  std::string Address(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string head;
      char buffer[1024];
      int got;
      while (head.find("\r\n\r\n") == std::string::npos &&
             (got = recv(client, buffer, sizeof(buffer), 0)) > 0)
        head.append(buffer, got);
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 33\r\n"
          "Connection: close\r\n\r\n<html><body>update</body></html>\n";
      send(client, answer, sizeof(answer) - 1, 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// The process's visible top-level windows.
BOOL CALLBACK CollectVisibleWindow(HWND window, LPARAM list) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId() && IsWindowVisible(window))
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> VisibleTopLevelWindows() {
  std::vector<HWND> found;
  EnumWindows(CollectVisibleWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST_F(Win32RuntimeTest, PageNavigatesWithoutDialogsOrHangs) {
  PageServer server;
  Start("runtime page");
  HWND page = ControlOf(window_, Control::Page);
  ASSERT_NE(page, nullptr);
  HWND embedding = FindWindowExW(page, nullptr, L"Shell Embedding", nullptr);
  EXPECT_EQ(embedding != nullptr, ControlExpected());
  if (embedding != nullptr) {
    // The control fills the page area, also where the window clips it.
    RECT place = PlaceIn(page, embedding);
    EXPECT_EQ(place.right - place.left, 429);
    EXPECT_EQ(place.bottom - place.top, 283);
  }

  // Asked from another thread, as the updater's logic may; the call returns
  // at once and the window goes on being served.
  auto asked = std::chrono::steady_clock::now();
  runtime_->Navigate(server.Address("/page.html"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(runtime_->Text(Control::Page), server.Address("/page.html"));
  if (ControlExpected()) {
    EXPECT_TRUE(WaitUntil([&] { return !server.Requests().empty(); }));
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests()[0], "GET /page.html HTTP/1.1");
  }
  Sleep(500);  // a dialog of the control's would be up by now
  DWORD_PTR ignored;
  EXPECT_TRUE(SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &ignored));
  // Only the main window: no box asking to install an HTML engine, no error
  // page in a window of its own.
  EXPECT_EQ(VisibleTopLevelWindows(), std::vector<HWND>{window_});
  // Without an HTML engine no document completes; the blank page of the
  // start is never taken for the page itself.
  if (!ControlExpected()) {
    EXPECT_EQ(pagesLoaded_, 0);
    EXPECT_TRUE(server.Requests().empty());
  }

  // The window ends promptly with the control in it.
  runtime_->Quit(5);
  EXPECT_TRUE(WaitUntil([&] { return ended_.load(); }));
  runner_.join();
  EXPECT_EQ(exitCode_, 5);
  EXPECT_FALSE(IsWindow(window_));
}

// A stand-in for the control's window tree, made by the test: the system's
// document window exists only with an HTML engine.
struct FakeDocument {
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_USER || message == WM_RBUTTONDOWN || message == WM_RBUTTONUP ||
        message == WM_CONTEXTMENU || message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
      ++received;
      return message == WM_USER + 7 ? 42 : 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  static inline std::atomic<int> received{0};

  explicit FakeDocument(HWND parent, const wchar_t* embeddingTitle = L"") {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Proc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    for (const wchar_t* name :
         {L"Shell Embedding", L"Shell DocObject View", L"Internet Explorer_Server"}) {
      windowClass.lpszClassName = name;
      RegisterClassW(&windowClass);
    }
    embedding = Child(parent, L"Shell Embedding", embeddingTitle);
    view = Child(embedding, L"Shell DocObject View", L"");
    document = Child(view, L"Internet Explorer_Server", L"");
  }
  ~FakeDocument() { DestroyWindow(embedding); }
  static HWND Child(HWND parent, const wchar_t* className, const wchar_t* title) {
    return CreateWindowExW(0, className, title, WS_CHILD, 0, 0, 10, 10, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  }
  HWND embedding, view, document;
};

TEST(PageHook, FindsTheDocumentWindowByClassesWithEmptyTitles) {
  HWND top = CreateWindowExW(0, L"STATIC", L"hook parent", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(platform::ui::win32page::FindDocumentWindow(top), nullptr);
  {
    FakeDocument fake(top);
    EXPECT_EQ(platform::ui::win32page::FindDocumentWindow(top), fake.document);
    EXPECT_EQ(platform::ui::win32page::FindDocumentWindow(fake.embedding), nullptr);
  }
  {
    FakeDocument titled(top, L"Shell Embedding");
    EXPECT_EQ(platform::ui::win32page::FindDocumentWindow(top), nullptr);
    EXPECT_FALSE(platform::ui::win32page::HookDocumentWindow(top));
  }
  DestroyWindow(top);
}

TEST(PageHook, SwallowsWhatOpensTheMenuAndPassesTheRest) {
  HWND top = CreateWindowExW(0, L"STATIC", L"hook parent", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                             nullptr, nullptr);
  FakeDocument fake(top);
  ASSERT_TRUE(platform::ui::win32page::HookDocumentWindow(top));
  // A second hook keeps the first one's previous procedure (no loop into
  // itself).
  ASSERT_TRUE(platform::ui::win32page::HookDocumentWindow(top));
  struct Case {
    UINT message;
    WPARAM wParam;
    bool reaches;
  };
  for (Case c :
       {Case{WM_RBUTTONDOWN, MK_RBUTTON, false}, Case{WM_RBUTTONUP, 0, false},
        Case{WM_CONTEXTMENU, 0, false}, Case{WM_KEYDOWN, VK_APPS, false},
        Case{WM_KEYDOWN, VK_F10, true}, Case{WM_KEYDOWN, 'A', true}, Case{WM_USER + 1, 0, true}}) {
    FakeDocument::received = 0;
    LRESULT result = SendMessageW(fake.document, c.message, c.wParam, 0);
    EXPECT_EQ(FakeDocument::received, c.reaches ? 1 : 0) << c.message << " " << c.wParam;
    EXPECT_EQ(result, c.reaches ? 1 : 0) << c.message;
  }
  EXPECT_EQ(SendMessageW(fake.document, WM_USER + 7, 0, 0), 42);  // the result comes back
  // F10 opens the menu only with Shift, also as a system key.
  for (UINT message : {WM_KEYDOWN, WM_SYSKEYDOWN, WM_SYSKEYUP}) {
    EXPECT_TRUE(platform::ui::win32page::OpensContextMenu(message, VK_F10, true)) << message;
    EXPECT_FALSE(platform::ui::win32page::OpensContextMenu(message, VK_F10, false)) << message;
  }
  EXPECT_FALSE(platform::ui::win32page::OpensContextMenu(WM_CHAR, VK_APPS, true));
  DestroyWindow(top);
}

TEST_F(Win32RuntimeTest, HookPageContextMenuFromAnotherThread) {
  Start("runtime hook");
  HWND page = ControlOf(window_, Control::Page);
  // No HTML engine here: the control has no document window to hook.
  EXPECT_FALSE(runtime_->HookPageContextMenu());
  // Where the document window exists, the hook lands on it, but only with
  // the control itself in the page.
  FakeDocument fake(page);
  EXPECT_EQ(runtime_->HookPageContextMenu(), ControlExpected());
  FakeDocument::received = 0;
  SendMessageW(fake.document, WM_RBUTTONUP, 0, 0);
  EXPECT_EQ(FakeDocument::received, ControlExpected() ? 0 : 1);
}

}  // namespace
