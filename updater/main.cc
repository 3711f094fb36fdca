// The updater program.
#include <cstdio>
#include <cstdlib>

#include "platform/close_signals.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "updater/app.h"

#ifdef UPDATER_HAVE_GTK
#include "platform/ui/gtk/gtk_runtime.h"
#endif

int main(int argc, char** argv) {
  platform::SetProgramArguments(argc, argv);
  // A reader of our output that went away must not end an install midway.
  platform::IgnoreBrokenPipes();
#ifdef UPDATER_HAVE_GTK
  // Before the runtime is chosen, so that a display selects the window.
  platform::ui::RegisterGtkRuntime(platform::ui::CreateGtkRuntime);
#endif
  std::unique_ptr<platform::ui::Runtime> runtime = platform::ui::CreateRuntime();
  int exitCode = upd::RunUpdater(*runtime);
  std::fflush(stdout);
  std::fflush(stderr);
  // The engine's threads of a cancelled task may still be winding down; the
  // process ends here without running static destructors under them.
  std::_Exit(exitCode);
}
