// Window services on Windows: a window's owner and top-level windows by title.
#include "platform/window.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

namespace {

struct TitleSearch {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK MatchTitle(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<TitleSearch*>(context);
  int length = GetWindowTextLengthW(window);
  if (length != static_cast<int>(search->title.size())) return TRUE;
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), length + 1)));
  if (text != search->title) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

// The handle may name a control inside the application's window: the owner
// is read from the top-level window that holds it.
uint32_t WindowOwnerProcess(uint64_t windowHandle) {
  HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(windowHandle));
  if (window == nullptr || !IsWindow(window)) return 0;
  HWND top = GetAncestor(window, GA_ROOT);
  if (top == nullptr) top = window;
  DWORD owner = 0;
  if (GetWindowThreadProcessId(top, &owner) == 0) return 0;
  return owner;
}

// Titles compare exactly, letter case included (FindWindowW would ignore it).
uint64_t FindTopLevelWindowByTitle(const std::string& title) {
  TitleSearch search;
  search.title = win32::Widen(title);
  if (search.title.empty()) return 0;
  EnumWindows(MatchTitle, reinterpret_cast<LPARAM>(&search));
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(search.found));
}

}  // namespace platform
