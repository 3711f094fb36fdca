// The updater program.
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "platform/ui.h"
#include "updater/app.h"

#ifdef UPDATER_HAVE_GTK
// The gtk runtime's factory goes here, e.g.
//   #include "platform/ui/gtk/gtk_runtime.h"
#endif

int main(int argc, char** argv) {
  platform::SetProgramArguments(argc, argv);
#ifdef UPDATER_HAVE_GTK
  // Register the gtk runtime here, before the runtime is chosen:
  //   platform::ui::RegisterGtkRuntime(platform::ui::CreateGtkRuntime);
#endif
  std::unique_ptr<platform::ui::Runtime> runtime = platform::ui::CreateRuntime();
  int exitCode = upd::RunUpdater(*runtime);
  std::fflush(stdout);
  std::fflush(stderr);
  // The engine's threads of a cancelled task may still be winding down; the
  // process ends here without running static destructors under them.
  std::_Exit(exitCode);
}
