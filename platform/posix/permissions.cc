#include <sys/stat.h>

#include "platform/fs.h"

namespace platform {

Status CopyPermissions(const std::string& from, const std::string& to) {
  struct stat source {};
  if (stat(from.c_str(), &source) != 0) return LastSystemError("read permissions", from);
  if (chmod(to.c_str(), source.st_mode & 07777) != 0) return LastSystemError("set permissions", to);
  return Status{};
}

}  // namespace platform
