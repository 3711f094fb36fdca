// The registry access object and the navigation-sound toggle.
#pragma once

namespace upd {

// 1 silences the page's navigation sound, 0 restores it. The result is not
// used by the callers.
int SetNavigationSound(int silence);

}  // namespace upd
