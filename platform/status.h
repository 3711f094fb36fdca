// The outcome of an operating-system service: ok, or which operation failed
// on which path and the system's own reason, so that a failure can say why.
#pragma once

#include <string>
#include <utility>

namespace platform {

struct Status {
  std::string operation;  // what was attempted ("open", "rename", ...); empty when ok
  std::string path;       // the path it was attempted on
  std::string otherPath;  // the second path of a rename or a link, else empty
  int code = 0;           // the system's error number, 0 when the system gave none
  std::string reason;     // the system's text for `code`, or the layer's own

  bool ok() const { return operation.empty(); }
  explicit operator bool() const { return ok(); }

  // "rename /a/x -> /a/y: Permission denied"; empty when ok.
  std::string ToString() const {
    if (ok()) return std::string();
    std::string text = operation;
    if (!path.empty()) text += " " + path;
    if (!otherPath.empty()) text += " -> " + otherPath;
    if (!reason.empty()) text += ": " + reason;
    return text;
  }
};

inline Status Failure(std::string operation, std::string path, std::string reason,
                      std::string otherPath = std::string()) {
  Status status;
  status.operation = std::move(operation);
  status.path = std::move(path);
  status.otherPath = std::move(otherPath);
  status.reason = std::move(reason);
  return status;
}

// The system's text for its error number `code` (strerror on POSIX, the
// system message on Windows), never empty.
std::string SystemErrorText(int code);

// A failure of `operation` on `path` for the calling thread's last system
// error (errno on POSIX, GetLastError on Windows), read before anything else
// can change it.
Status LastSystemError(const char* operation, const std::string& path,
                       const std::string& otherPath = {});

// Whether `status` failed because nothing exists at its path.
bool NotFound(const Status& status);

}  // namespace platform
