// The updater program's start-up and end, and its one window runtime.
#pragma once

#include "platform/ui.h"

namespace upd {

// The window runtime that the updater's logic drives; set by RunUpdater (and
// by tests that drive the handlers directly).
void AttachRuntime(platform::ui::Runtime* runtime);
platform::ui::Runtime& Ui();

// The end command: the message loop ends and Run returns `exitCode`; the exit
// routine (ReleaseGlobals) runs after it. Safe from any thread.
void EndProgram(int exitCode);

// Says that the program is not to be started directly, then ends with code 0.
void RefuseStart();

// The update has come to an end, installed (exit code 0) or not (1). The
// window stays for the user to close; a runtime without a window ends the
// program here; a window closed afterwards ends it with the same code.
void UpdateEnded(int exitCode);

// Start-up in its order: the run directory becomes the current directory,
// InitGlobals, the main window with its handlers, the message loop, and, when
// the loop has ended, the navigation sound given back and ReleaseGlobals.
// Returns the program's exit code.
int RunUpdater(platform::ui::Runtime& runtime);

}  // namespace upd
