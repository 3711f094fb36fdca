// The GTK 3 window runtime: the updater's window with a WebKitGTK page, a
// progress bar and a transparent label over it. The thread that calls Run
// becomes the toolkit's thread; every other call from any thread is carried
// over to it. This header includes no toolkit header, so the program can
// register the runtime without compiling against GTK.
#pragma once

#include <memory>
#include <string>

#include "platform/ui.h"

namespace platform::ui {

// Opens the display on the calling thread, which is to call Run; nullptr
// when there is no display to open.
std::unique_ptr<Runtime> CreateGtkRuntime();

// What the window looks like right now, read on the toolkit's thread. For
// tests and diagnostics; false when `runtime` is not a running gtk runtime.
struct GtkRect {
  int x = 0, y = 0, width = 0, height = 0;
};
struct GtkWindowInspection {
  std::string title;
  bool resizable = true;
  bool keepAbove = false;
  GtkRect client;                 // the client area: position on the screen, size
  GtkRect page, bar, label, zip;  // allocations relative to the client area
  bool pageVisible = false, barVisible = false, labelVisible = false, zipVisible = false;
  std::string labelText;
  double barFraction = 0;  // what the bar draws, 0..1
  std::string pageUri, pageTitle;
  int contextMenusOpen = 0;  // popup menus of this process on screen
  bool contextMenuHooked = false;
};
bool InspectGtkRuntime(Runtime& runtime, GtkWindowInspection* out);

}  // namespace platform::ui
