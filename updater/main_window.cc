#include "updater/main_window.h"

#include "updater/app.h"
#include "updater/arguments.h"
#include "updater/registry.h"
#include "updater/state.h"

namespace upd {

namespace {
// The hook is tried once, at creation; a page whose document window did not
// exist yet keeps its context menu.
bool pageHooked = false;
}  // namespace

void OnMainWindowCreate() {
  platform::ui::Runtime& ui = Ui();
  ui.EnableVisualStyles();
  if (!pageHooked && ui.HookPageContextMenu()) pageHooked = true;
  // The window starts on top, so that the user sees the update; the close
  // question drops that while it asks.
  ui.SetAlwaysOnTop(true);
  ParseUpdateArgument();
}

void OnPageLoaded() {
  SetNavigationSound(0);
}

bool OnCloseQuery() {
  platform::ui::Runtime& ui = Ui();
  ui.SetAlwaysOnTop(false);
  UpdaterState* state = Globals();
  if (state == nullptr || state->downloading == 0) {
    // Before the update or after its end: the code of how it ended, so that
    // a window closed after a failed update does not report success.
    EndProgram(state != nullptr ? state->outcome.load() : 0);
    return true;
  }
  platform::ui::Answer answer = ui.MessageBox(
      kCloseQuestion, kCloseCaption, platform::ui::Buttons::YesNo, platform::ui::Icon::Question);
  if (answer == platform::ui::Answer::Yes) {
    // Cancelled: nothing was installed (the partial package is removed when
    // the task has stopped, see ReleaseGlobals).
    EndProgram(1);
    return true;
  }
  // The update may have ended while the question was open; the answer to a
  // question that no longer applies changes nothing.
  state = Globals();
  if (state != nullptr && state->downloading != 0) ui.SetAlwaysOnTop(true);
  return false;
}

}  // namespace upd
