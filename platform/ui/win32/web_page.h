// The page: the system's WebBrowser control (IWebBrowser2) hosted in a window
// of ours by a minimal OLE container (client site, in-place site and frame,
// the document host's UI handler) with an event sink for its
// document-complete event. Window thread only, with OLE initialised on it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace platform::ui::win32page {

class WebPage {
 public:
  // Runs on the window's thread for each page the top frame has finished
  // loading.
  using LoadedHandler = std::function<void()>;

  // Creates the control in place, filling `host`'s client area. nullptr when
  // the control cannot be created (not registered, refused): the host then
  // stays an empty area.
  static std::unique_ptr<WebPage> Create(HWND host, LoadedHandler onLoaded);

  // Unadvises the sink, hides, closes and releases the control.
  ~WebPage();
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  // Asks the control to load `address`, with no flags, target frame or extra
  // headers. False when the control refused the request.
  bool Navigate(const std::wstring& address);

  // Fits the control to the host's client area again.
  void FitToHost();

  // While on, the page opens no context menu of its own (the document host's
  // answer to ShowContextMenu).
  void SuppressContextMenu(bool on);

  // How many documents of the top frame have completed, and whether the last
  // navigation ended in an error the control reported.
  int CompletedCount() const;
  bool NavigationFailed() const;

  class Site;

 private:
  WebPage() = default;
  Site* site_ = nullptr;
};

}  // namespace platform::ui::win32page
