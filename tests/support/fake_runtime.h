// A window runtime for tests that drive the updater's handlers directly: it
// keeps what is set on the controls, records message boxes and answers them
// as told.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace testing_support {

struct ShownMessage {
  std::string text;
  std::string caption;
  platform::ui::Buttons buttons;
  platform::ui::Icon icon;
};

class FakeRuntime : public platform::ui::Runtime {
 public:
  std::string Name() const override { return "fake"; }
  bool EndsWhenUpdateEnds() const override { return endsWhenUpdateEnds; }
  int Run(const platform::ui::WindowHandlers& handlers) override;
  void Quit(int exitCode) override;
  void SetVisible(platform::ui::Control control, bool visible) override;
  void SetText(platform::ui::Control control, const std::string& text) override;
  std::string Text(platform::ui::Control control) override;
  void SetProgressPosition(int position) override;
  int ProgressPosition() override;
  void Navigate(const std::string& address) override;
  void SetAlwaysOnTop(bool onTop) override;
  bool HookPageContextMenu() override { return true; }
  void EnableVisualStyles() override {}
  void ProcessPendingEvents() override {}
  platform::ui::Answer MessageBox(const std::string& text, const std::string& caption,
                                  platform::ui::Buttons buttons, platform::ui::Icon icon) override;

  // Settings, made before use.
  bool endsWhenUpdateEnds = false;
  platform::ui::Answer answer = platform::ui::Answer::Yes;
  // Runs while a message box is open, before it is answered.
  std::function<void()> whileAsking;

  // What happened; read under `lock` when threads may still write.
  std::mutex lock;
  std::string label;
  bool labelVisible = false;
  bool barVisible = false;
  int position = 0;
  bool alwaysOnTop = false;
  std::vector<std::string> navigated;
  std::vector<ShownMessage> messages;
  int quitCount = 0;
  int exitCode = -1;
};

}  // namespace testing_support
