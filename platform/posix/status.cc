#include "platform/status.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string SystemErrorText(int code) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
  return text;
}

Status LastSystemError(const char* operation, const std::string& path,
                       const std::string& otherPath) {
  int code = errno;
  Status status;
  status.operation = operation;
  status.path = path;
  status.otherPath = otherPath;
  status.code = code;
  status.reason = SystemErrorText(code);
  return status;
}

bool NotFound(const Status& status) {
  return !status.ok() && status.code == ENOENT;
}

}  // namespace platform
