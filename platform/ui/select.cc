// Choosing the window runtime.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ui.h"

namespace platform::ui {

namespace {
std::atomic<RuntimeFactory> gtkFactory{nullptr};

std::unique_ptr<Runtime> TryGtk() {
  RuntimeFactory factory = gtkFactory.load();
  return factory != nullptr ? factory() : nullptr;
}
}  // namespace

void RegisterGtkRuntime(RuntimeFactory factory) {
  gtkFactory = factory;
}

std::unique_ptr<Runtime> CreateRuntime() {
  const char* forced = std::getenv("UPDATER_UI");
  std::string choice = forced != nullptr ? forced : "";
  if (choice == "terminal") return CreateTerminalRuntime();
  if (choice == "gtk") {
    if (auto runtime = TryGtk()) return runtime;
    std::fputs("UPDATER_UI=gtk: the window runtime is not available; using the terminal\n", stderr);
    return CreateTerminalRuntime();
  }
  if (!choice.empty()) {
    std::fprintf(stderr, "UPDATER_UI=%s is neither gtk nor terminal; ignored\n", choice.c_str());
  }
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    if (auto runtime = TryGtk()) return runtime;
  }
  return CreateTerminalRuntime();
}

}  // namespace platform::ui
