// Placeholder definition until the registry object lands; it replaces this file.
#include "updater/registry.h"

namespace upd {

int SetNavigationSound(int) {
  return 0;
}

}  // namespace upd
