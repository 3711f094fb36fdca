// Placeholder definitions until the X11 window services land; they replace this file.
#include "platform/window.h"

namespace platform {

uint32_t WindowOwnerProcess(uint64_t) {
  return 0;
}
uint64_t FindTopLevelWindowByTitle(const std::string&) {
  return 0;
}

}  // namespace platform
