// Window services of the desktop: which process owns a window, finding a
// top-level window by its title. Without a display no window is found.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Id of the process that owns the window with the given handle, read from the
// top-level window that holds it (the window itself when it is one), or 0
// when the handle names no window (or there is no display).
uint32_t WindowOwnerProcess(uint64_t windowHandle);

// Handle of a top-level window whose title is exactly `title`, or 0.
uint64_t FindTopLevelWindowByTitle(const std::string& title);

}  // namespace platform
