/*
 * Turns Windows error numbers into readable text and captures the thread's last error, with its
 * operation and paths, in a Status.
 */
#include "platform/status.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

std::string SystemErrorText(int code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string narrow;
  if (length > 0 && text != nullptr) {
    std::wstring wide(text, length);
    // The system's texts end in a line break.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
      wide.pop_back();
    }
    narrow = win32::Narrow(wide);
  }
  if (text != nullptr) LocalFree(text);
  // No message, or one of only spaces and line breaks, still gives text: code 5 would become
  // "error 5".
  if (narrow.empty()) return "error " + std::to_string(code);
  return narrow;
}

Status LastSystemError(const char* operation, const std::string& path,
                       const std::string& otherPath) {
  // Read first, since the string copies below could replace the thread's last error.
  int code = static_cast<int>(GetLastError());
  Status status;
  status.operation = operation;
  status.path = path;
  status.otherPath = otherPath;
  status.code = code;
  status.reason = SystemErrorText(code);
  return status;
}

bool NotFound(const Status& status) {
  // A missing directory along the path counts too, not just a missing file.
  return !status.ok() &&
         (status.code == ERROR_FILE_NOT_FOUND || status.code == ERROR_PATH_NOT_FOUND);
}

}  // namespace platform
