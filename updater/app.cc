#include "updater/app.h"

#include <atomic>

#include "platform/process.h"
#include "updater/install.h"
#include "updater/main_window.h"
#include "updater/registry.h"
#include "updater/state.h"

namespace upd {

namespace {
std::atomic<platform::ui::Runtime*> runtime{nullptr};
}  // namespace

void AttachRuntime(platform::ui::Runtime* attached) {
  runtime = attached;
}

platform::ui::Runtime& Ui() {
  return *runtime.load();
}

void EndProgram(int exitCode) {
  Ui().Quit(exitCode);
}

void RefuseStart() {
  Ui().MessageBox(kRefusalText, "", platform::ui::Buttons::Ok, platform::ui::Icon::None);
  EndProgram(0);
}

void UpdateEnded(int exitCode) {
  if (UpdaterState* state = Globals(); state != nullptr) state->outcome = exitCode;
  if (Ui().EndsWhenUpdateEnds()) EndProgram(exitCode);
}

int RunUpdater(platform::ui::Runtime& ui) {
  AttachRuntime(&ui);
  platform::SetCurrentDirectory(platform::RunDirectory());
  // Before anything else: an install that an earlier run left unfinished is
  // undone, and from here on no other updater works in this folder.
  OpenInstallFolder(platform::RunDirectory());
  InitGlobals();
  platform::ui::WindowHandlers handlers;
  handlers.title = kWindowTitle;
  handlers.initialLabel = kStartLabel;
  handlers.onCreate = OnMainWindowCreate;
  handlers.onPageLoaded = OnPageLoaded;
  handlers.onCloseQuery = OnCloseQuery;
  int exitCode = ui.Run(handlers);
  // However the loop ended (closed, refused, failed, before or after the page
  // loaded), the sound that this run silenced is given back.
  SetNavigationSound(0);
  ReleaseGlobals();
  CloseInstallFolder();
  return exitCode;
}

}  // namespace upd
