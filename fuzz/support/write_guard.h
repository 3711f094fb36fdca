// Guards a fuzz target against writes outside one folder. While a guard is
// armed, every call of this process that creates, changes or removes a file
// by name (open for writing, fopen, mkdir, rename, unlink, link, symlink,
// chmod, utimensat, truncate and their *at forms) is checked before it runs:
// the path, with "." and ".." applied and the folders on the way resolved
// through their links, must lie in the allowed folder. A call that would
// reach outside aborts the process, so libFuzzer saves the input, and the
// machine is never touched.
#pragma once

#include <string>

namespace fuzz {

// Arms the guard for `allowedFolder` (an absolute path) until Disarm.
void ArmWriteGuard(const std::string& allowedFolder);
void DisarmWriteGuard();

}  // namespace fuzz
