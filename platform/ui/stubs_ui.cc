// Placeholder definitions until the terminal runtime lands; it replaces this file.
#include "platform/ui.h"

namespace platform::ui {

std::unique_ptr<Runtime> CreateRuntime() {
  return nullptr;
}
std::unique_ptr<Runtime> CreateTerminalRuntime() {
  return nullptr;
}
void RegisterGtkRuntime(RuntimeFactory) {}

}  // namespace platform::ui
