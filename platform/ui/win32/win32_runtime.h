// The Windows window runtime: the updater's window with the system's own
// controls, and MessageBoxW.
#pragma once

#include <memory>

#include "platform/ui.h"

namespace platform::ui {

std::unique_ptr<Runtime> CreateWin32Runtime();

// The main window's controls have the ids kControlIdBase + Control's number
// (GetDlgItem finds them).
inline constexpr int kControlIdBase = 1000;

}  // namespace platform::ui
