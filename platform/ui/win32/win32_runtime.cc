// The Windows runtime. As in the GTK runtime, the controls' state lives in a
// model under a lock, so that setters and getters from any thread return at
// once and a value read back is the value just set; each change then posts a
// message that brings the control in line with the model on the window's
// thread. Message boxes asked from other threads are shown on those threads
// (MessageBoxW has a loop of its own), so the window keeps being served.
// The page is the system's WebBrowser control (web_page.h), on OLE of the
// window's thread; when it cannot be created the page area stays empty and
// everything else works as before.
#include "platform/ui/win32/win32_runtime.h"

#include <windows.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>
#include <ole2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#undef MessageBox

#include "platform/mutex.h"
#include "platform/ui/win32/page_hook.h"
#include "platform/ui/win32/web_page.h"
#include "platform/win32/wide.h"

namespace platform::ui {

namespace {

// The window's outer size and place on the screen; the controls' places in
// its client area.
struct Rect {
  int x, y, width, height;
};
constexpr int kWindowX = 50, kWindowY = 50;
constexpr int kOuterWidth = 342, kOuterHeight = 343;
constexpr Rect kPageRect{-1, 0, 429, 283};
constexpr Rect kBarRect{0, 284, 336, 26};
constexpr Rect kLabelRect{47, 291, 248, 11};
constexpr Rect kZipRect{360, -34, 26, 26};

constexpr UINT kApplyMessage = WM_APP + 1;  // wParam: the control
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kOnTopMessage = WM_APP + 3;
constexpr UINT kNavigateMessage = WM_APP + 4;
constexpr UINT kHookMessage = WM_APP + 5;  // result: 1 when hooked
constexpr wchar_t kWindowClass[] = L"UpdaterMainWindow";
// The window that holds the WebBrowser control: white while nothing is shown.
constexpr wchar_t kPageHostClass[] = L"UpdaterPageHost";

// How long the start waits for the control's first (blank) document, whose
// window the context-menu hook needs. The control under Wine without an HTML
// engine never makes one; the wait ends early when the control reports the
// blank page loaded or failed.
constexpr DWORD kBlankPageWaitMs = 3000;

constexpr int kControlCount = 4;
int Index(Control control) {
  return static_cast<int>(control);
}

Answer DismissedAnswer(Buttons buttons) {
  // Without an answer the safe choice of a Yes/No question is No.
  return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
}

UINT BoxStyle(Buttons buttons, Icon icon) {
  UINT style = buttons == Buttons::YesNo ? MB_YESNO : MB_OK;
  switch (icon) {
    case Icon::Information:
      style |= MB_ICONINFORMATION;
      break;
    case Icon::Question:
      style |= MB_ICONQUESTION;
      break;
    case Icon::Warning:
      style |= MB_ICONWARNING;
      break;
    case Icon::Error:
      style |= MB_ICONERROR;
      break;
    case Icon::None:
      break;
  }
  // No owner window: the box stands on its own, in front.
  return style | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST;
}

class Win32Runtime : public Runtime {
 public:
  Win32Runtime() { model_.visible[Index(Control::Page)] = true; }

  std::string Name() const override { return "win32"; }

  int Run(const WindowHandlers& handlers) override;

  void Quit(int exitCode) override {
    {
      MutexLock hold(modelLock_);
      if (quitRequested_) return;
      quitRequested_ = true;
      exitCode_ = exitCode;
    }
    PostToWindow(kQuitMessage, 0);
  }

  void SetVisible(Control control, bool visible) override {
    {
      MutexLock hold(modelLock_);
      model_.visible[Index(control)] = visible;
    }
    PostToWindow(kApplyMessage, static_cast<WPARAM>(Index(control)));
  }

  void SetText(Control control, const std::string& text) override {
    {
      MutexLock hold(modelLock_);
      model_.text[Index(control)] = text;
    }
    PostToWindow(kApplyMessage, static_cast<WPARAM>(Index(control)));
  }

  std::string Text(Control control) override {
    MutexLock hold(modelLock_);
    return model_.text[Index(control)];
  }

  void SetProgressPosition(int position) override {
    {
      MutexLock hold(modelLock_);
      model_.position = ClampBarPosition(position);
    }
    PostToWindow(kApplyMessage, static_cast<WPARAM>(Index(Control::ProgressBar)));
  }

  int ProgressPosition() override {
    MutexLock hold(modelLock_);
    return model_.position;
  }

  // The address is kept as the page's text, and the control is asked to
  // load it on the window's thread.
  void Navigate(const std::string& address) override {
    {
      MutexLock hold(modelLock_);
      model_.text[Index(Control::Page)] = address;
      model_.navigations++;
    }
    if (OnUiThread() && window_.load() != nullptr) {
      ApplyNavigation();
      return;
    }
    PostToWindow(kNavigateMessage, 0);
  }

  void SetAlwaysOnTop(bool onTop) override {
    {
      MutexLock hold(modelLock_);
      model_.onTop = onTop;
    }
    PostToWindow(kOnTopMessage, 0);
  }

  bool HookPageContextMenu() override {
    if (OnUiThread()) return HookOnUiThread();
    HWND window = window_.load();
    DWORD_PTR hooked = 0;
    if (window == nullptr ||
        !SendMessageTimeoutW(window, kHookMessage, 0, 0, SMTO_NORMAL, 5000, &hooked))
      return false;
    return hooked == 1;
  }

  // The embedded manifest asks for common controls 6; this registers the
  // classes the window uses.
  void EnableVisualStyles() override {
    INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&classes);
  }

  void ProcessPendingEvents() override {
    if (!OnUiThread()) return;
    MSG message;
    for (int i = 0; i < 200 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  Answer MessageBox(const std::string& text, const std::string& caption, Buttons buttons,
                    Icon icon) override;

 private:
  struct Model {
    bool visible[kControlCount] = {};
    std::string text[kControlCount];
    int position = 0;
    bool onTop = false;
    int navigations = 0;  // Navigate calls so far
  };

  bool OnUiThread() const { return uiThread_.load() == GetCurrentThreadId(); }
  void PostToWindow(UINT message, WPARAM wParam) {
    HWND window = window_.load();
    if (window == nullptr) return;
    if (OnUiThread() && message == kApplyMessage) {
      ApplyControl(static_cast<Control>(wParam));
      return;
    }
    PostMessageW(window, message, wParam, 0);
  }

  bool BuildWindow();
  void OpenPage(HWND host);
  void WaitForBlankPage();
  void ApplyNavigation() EXCLUDES(modelLock_);
  bool HookOnUiThread();
  void OnPageDocumentComplete();
  static LRESULT CALLBACK PageHostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void ApplyControl(Control control) EXCLUDES(modelLock_);
  void ApplyOnTop() EXCLUDES(modelLock_);
  void DrawLabel(const DRAWITEMSTRUCT& item);
  void OnClose();
  void EndOpenBoxes() EXCLUDES(boxesLock_);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  WindowHandlers handlers_;

  Mutex modelLock_;
  Model model_ GUARDED_BY(modelLock_);
  bool quitRequested_ GUARDED_BY(modelLock_) = false;
  int exitCode_ GUARDED_BY(modelLock_) = 0;

  // Threads that show a message box right now, and whether the window has
  // ended (a box asked after that only reaches the error output).
  Mutex boxesLock_;
  std::multiset<DWORD> boxThreads_ GUARDED_BY(boxesLock_);
  bool ended_ GUARDED_BY(boxesLock_) = false;

  std::atomic<DWORD> uiThread_{0};
  std::atomic<HWND> window_{nullptr};

  // Window thread only.
  HWND controls_[kControlCount] = {};
  HFONT labelFont_ = nullptr;
  bool askingToClose_ = false;
  bool oleReady_ = false;                     // OLE is initialised on the window's thread
  std::unique_ptr<win32page::WebPage> page_;  // null: no control, an empty area
  int navigationsApplied_ = 0;                // of model_.navigations, given to the control
  bool pageRequested_ = false;                // a Navigate has reached the control
  bool hookRequested_ = false;  // HookPageContextMenu was asked with the control there
};

LRESULT CALLBACK Win32Runtime::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* rt = reinterpret_cast<Win32Runtime*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case kApplyMessage:
      if (rt != nullptr) rt->ApplyControl(static_cast<Control>(wParam));
      return 0;
    case kOnTopMessage:
      if (rt != nullptr) rt->ApplyOnTop();
      return 0;
    case kNavigateMessage:
      if (rt != nullptr) rt->ApplyNavigation();
      return 0;
    case kHookMessage:
      return rt != nullptr && rt->HookOnUiThread() ? 1 : 0;
    case kQuitMessage:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
    case WM_QUERYENDSESSION:
      if (rt != nullptr) rt->OnClose();
      return message == WM_QUERYENDSESSION ? TRUE : 0;
    case WM_DRAWITEM:
      if (rt != nullptr && wParam == static_cast<WPARAM>(kControlIdBase + Index(Control::Label))) {
        rt->DrawLabel(*reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool Win32Runtime::BuildWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // a second window of the process reuses it
  WNDCLASSEXW pageClass = windowClass;
  pageClass.lpfnWndProc = PageHostProc;
  pageClass.hIcon = nullptr;
  pageClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  pageClass.lpszClassName = kPageHostClass;
  RegisterClassExW(&pageClass);

  bool onTop;
  {
    MutexLock hold(modelLock_);
    onTop = model_.onTop;
  }
  // A fixed frame: caption, close and minimise, no resizing.
  HWND window = CreateWindowExW(
      onTop ? WS_EX_TOPMOST : 0, kWindowClass, win32::Widen(handlers_.title).c_str(),
      WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, kWindowX,
      kWindowY, kOuterWidth, kOuterHeight, nullptr, nullptr, instance, this);
  if (window == nullptr) return false;

  // Each control's id is kControlIdBase plus its number in Control.
  auto child = [&](Control control, const wchar_t* className, DWORD style, const Rect& r) {
    controls_[Index(control)] = CreateWindowExW(
        0, className, L"", WS_CHILD | WS_CLIPSIBLINGS | style, r.x, r.y, r.width, r.height, window,
        reinterpret_cast<HMENU>(static_cast<intptr_t>(kControlIdBase + Index(control))), instance,
        nullptr);
  };
  child(Control::Page, kPageHostClass, WS_CLIPCHILDREN, kPageRect);
  OpenPage(controls_[Index(Control::Page)]);
  // The bar goes in before the label, and the label stays above it.
  child(Control::ProgressBar, PROGRESS_CLASSW, PBS_SMOOTH, kBarRect);
  SendMessageW(controls_[Index(Control::ProgressBar)], PBM_SETRANGE32, 0, 100);
  // Drawn by the window: the bar's picture below, the text over it.
  child(Control::Label, L"STATIC", SS_OWNERDRAW, kLabelRect);
  SetWindowPos(controls_[Index(Control::Label)], HWND_TOP, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The label's font fits its 11 pixels.
  labelFont_ =
      CreateFontW(-10, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"SimSun");
  SendMessageW(controls_[Index(Control::Label)], WM_SETFONT, reinterpret_cast<WPARAM>(labelFont_),
               FALSE);
  // The ZIP control has no look; it sits outside the visible area.
  child(Control::Zip, L"STATIC", 0, kZipRect);

  window_ = window;
  for (Control c : {Control::Page, Control::Label, Control::ProgressBar, Control::Zip})
    ApplyControl(c);
  return true;
}

LRESULT CALLBACK Win32Runtime::PageHostProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
  if (message == WM_SIZE) {
    auto* rt = reinterpret_cast<Win32Runtime*>(GetWindowLongPtrW(GetParent(window), GWLP_USERDATA));
    if (rt != nullptr && rt->page_ != nullptr) rt->page_->FitToHost();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void Win32Runtime::OpenPage(HWND host) {
  if (host == nullptr || !oleReady_) return;
  page_ = win32page::WebPage::Create(host, [this] { OnPageDocumentComplete(); });
  // The control makes its document window with its first document: a blank
  // one now, so that the creation handler's hook finds it.
  if (page_ != nullptr && page_->Navigate(L"about:blank")) WaitForBlankPage();
}

void Win32Runtime::WaitForBlankPage() {
  HWND host = controls_[Index(Control::Page)];
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kBlankPageWaitMs) {
    if (win32page::FindDocumentWindow(host) != nullptr || page_->CompletedCount() > 0 ||
        page_->NavigationFailed())
      return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

void Win32Runtime::ApplyNavigation() {
  std::string address;
  int navigations;
  {
    MutexLock hold(modelLock_);
    address = model_.text[Index(Control::Page)];
    navigations = model_.navigations;
  }
  // Posted requests that a later one has already served ask nothing more.
  if (navigations == navigationsApplied_) return;
  navigationsApplied_ = navigations;
  pageRequested_ = true;
  if (page_ != nullptr) page_->Navigate(win32::Widen(address));
}

bool Win32Runtime::HookOnUiThread() {
  if (page_ == nullptr) return false;
  hookRequested_ = true;
  // The document host's answer keeps the page's menu away too, also where
  // the control draws its document in a window of another shape.
  page_->SuppressContextMenu(true);
  return win32page::HookDocumentWindow(controls_[Index(Control::Page)]);
}

void Win32Runtime::OnPageDocumentComplete() {
  // A new document may come in a new document window: the hook follows it.
  if (hookRequested_) win32page::HookDocumentWindow(controls_[Index(Control::Page)]);
  // The blank page of the start is not the page the updater asked for.
  if (pageRequested_ && handlers_.onPageLoaded) handlers_.onPageLoaded();
}

void Win32Runtime::ApplyControl(Control control) {
  HWND widget = controls_[Index(control)];
  if (widget == nullptr) return;
  bool visible;
  std::string text;
  int position;
  {
    MutexLock hold(modelLock_);
    visible = model_.visible[Index(control)];
    text = model_.text[Index(control)];
    position = model_.position;
  }
  if (control == Control::Label) SetWindowTextW(widget, win32::Widen(text).c_str());
  if (control == Control::ProgressBar) {
    SendMessageW(widget, PBM_SETPOS, static_cast<WPARAM>(std::min(position, 100)), 0);
    // The bar has painted over the label: the label draws again on top.
    HWND label = controls_[Index(Control::Label)];
    if (label != nullptr) InvalidateRect(label, nullptr, FALSE);
  }
  ShowWindow(widget, visible ? SW_SHOWNA : SW_HIDE);
  if (control == Control::Label) InvalidateRect(widget, nullptr, FALSE);
}

void Win32Runtime::DrawLabel(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT area = item.rcItem;
  HWND bar = controls_[Index(Control::ProgressBar)];
  bool barShown = bar != nullptr && IsWindowVisible(bar);
  if (barShown) {
    POINT origin{};
    SetViewportOrgEx(dc, kBarRect.x - kLabelRect.x, kBarRect.y - kLabelRect.y, &origin);
    SendMessageW(bar, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    SetViewportOrgEx(dc, origin.x, origin.y, nullptr);
  } else {
    FillRect(dc, &area, GetSysColorBrush(COLOR_BTNFACE));
  }
  std::wstring text = win32::Widen(Text(Control::Label));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  HGDIOBJ old = SelectObject(dc, labelFont_);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  SelectObject(dc, old);
}

void Win32Runtime::ApplyOnTop() {
  bool onTop;
  {
    MutexLock hold(modelLock_);
    onTop = model_.onTop;
  }
  SetWindowPos(window_.load(), onTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void Win32Runtime::OnClose() {
  // A second close request while the question is up asks nothing.
  if (askingToClose_) return;
  askingToClose_ = true;
  bool close = !handlers_.onCloseQuery || handlers_.onCloseQuery();
  askingToClose_ = false;
  // Closing always ends the program; the window is destroyed when Run ends.
  if (close) Quit(0);
}

int Win32Runtime::Run(const WindowHandlers& handlers) {
  handlers_ = handlers;
  {
    MutexLock hold(modelLock_);
    model_.text[Index(Control::Label)] = handlers.initialLabel;
  }
  uiThread_ = GetCurrentThreadId();
  // The WebBrowser control is an OLE object of this thread (single-threaded
  // apartment); without OLE the page area stays empty.
  bool ole = SUCCEEDED(OleInitialize(nullptr));
  oleReady_ = ole;
  EnableVisualStyles();
  if (!BuildWindow()) {
    std::fputs("无法打开窗口。\n", stderr);
    page_.reset();
    if (ole) OleUninitialize();
    uiThread_ = 0;
    return 1;
  }
  // An address asked for before the window stood.
  ApplyNavigation();
  if (handlers_.onCreate) handlers_.onCreate();

  bool quit;
  {
    MutexLock hold(modelLock_);
    quit = quitRequested_;
  }
  HWND window = window_.load();
  if (!quit) {
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  EndOpenBoxes();
  window_ = nullptr;
  // The control lets go of its site and its windows before they go.
  page_.reset();
  DestroyWindow(window);
  if (ole) OleUninitialize();
  oleReady_ = false;
  pageRequested_ = false;
  hookRequested_ = false;
  navigationsApplied_ = 0;
  if (labelFont_ != nullptr) DeleteObject(labelFont_);
  labelFont_ = nullptr;
  std::fill(std::begin(controls_), std::end(controls_), nullptr);
  uiThread_ = 0;
  MutexLock hold(modelLock_);
  return exitCode_;
}

BOOL CALLBACK AnswerBox(HWND box, LPARAM) {
  // The dismissed answer: No for a question, OK otherwise.
  WPARAM id = GetDlgItem(box, IDNO) != nullptr ? IDNO : IDOK;
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
  return TRUE;
}

// A thread still waiting for an answer gets the dismissed one, so that the
// exit routine never waits on a box nobody can see any more.
void Win32Runtime::EndOpenBoxes() {
  std::multiset<DWORD> threads;
  {
    MutexLock hold(boxesLock_);
    ended_ = true;
    threads = boxThreads_;
  }
  for (DWORD thread : threads) EnumThreadWindows(thread, AnswerBox, 0);
}

Answer Win32Runtime::MessageBox(const std::string& text, const std::string& caption,
                                Buttons buttons, Icon icon) {
  DWORD thread = GetCurrentThreadId();
  {
    MutexLock hold(boxesLock_);
    if (ended_ && !OnUiThread()) {
      // The window is gone: the text still reaches the user.
      std::fprintf(stderr, "%s%s\n", caption.empty() ? kDefaultCaption : caption.c_str(),
                   text.c_str());
      return DismissedAnswer(buttons);
    }
    boxThreads_.insert(thread);
  }
  int result = MessageBoxW(nullptr, win32::Widen(text).c_str(),
                           win32::Widen(caption.empty() ? kDefaultCaption : caption).c_str(),
                           BoxStyle(buttons, icon));
  {
    MutexLock hold(boxesLock_);
    boxThreads_.erase(boxThreads_.find(thread));
  }
  switch (result) {
    case IDYES:
      return Answer::Yes;
    case IDNO:
      return Answer::No;
    case IDOK:
      return Answer::Ok;
    default:
      return DismissedAnswer(buttons);
  }
}

}  // namespace

std::unique_ptr<Runtime> CreateWin32Runtime() {
  return std::make_unique<Win32Runtime>();
}

// The system's own window is the only runtime on Windows.
std::unique_ptr<Runtime> CreateRuntime() {
  return CreateWin32Runtime();
}

}  // namespace platform::ui
