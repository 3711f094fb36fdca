#include "tests/support/fake_runtime.h"

namespace testing_support {

using platform::ui::Control;

int FakeRuntime::Run(const platform::ui::WindowHandlers& handlers) {
  if (handlers.onCreate) handlers.onCreate();
  std::lock_guard<std::mutex> hold(lock);
  return exitCode;
}

void FakeRuntime::Quit(int code) {
  std::lock_guard<std::mutex> hold(lock);
  if (quitCount++ == 0) exitCode = code;
}

void FakeRuntime::SetVisible(Control control, bool visible) {
  std::lock_guard<std::mutex> hold(lock);
  if (control == Control::Label) labelVisible = visible;
  if (control == Control::ProgressBar) barVisible = visible;
}

void FakeRuntime::SetText(Control control, const std::string& text) {
  std::lock_guard<std::mutex> hold(lock);
  if (control == Control::Label) label = text;
}

std::string FakeRuntime::Text(Control control) {
  std::lock_guard<std::mutex> hold(lock);
  return control == Control::Label ? label : std::string();
}

void FakeRuntime::SetProgressPosition(int p) {
  std::lock_guard<std::mutex> hold(lock);
  position = platform::ui::ClampBarPosition(p);
}

int FakeRuntime::ProgressPosition() {
  std::lock_guard<std::mutex> hold(lock);
  return position;
}

void FakeRuntime::Navigate(const std::string& address) {
  std::lock_guard<std::mutex> hold(lock);
  navigated.push_back(address);
}

void FakeRuntime::SetAlwaysOnTop(bool onTop) {
  std::lock_guard<std::mutex> hold(lock);
  alwaysOnTop = onTop;
}

platform::ui::Answer FakeRuntime::MessageBox(const std::string& text, const std::string& caption,
                                             platform::ui::Buttons buttons,
                                             platform::ui::Icon icon) {
  {
    std::lock_guard<std::mutex> hold(lock);
    messages.push_back({text, caption, buttons, icon});
  }
  if (whileAsking) whileAsking();
  std::lock_guard<std::mutex> hold(lock);
  return buttons == platform::ui::Buttons::Ok ? platform::ui::Answer::Ok : answer;
}

}  // namespace testing_support
