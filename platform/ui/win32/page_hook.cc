#include "platform/ui/win32/page_hook.h"

namespace platform::ui::win32page {

namespace {

// The procedure the document window had before the hook, kept on the window
// itself so that every hooked window finds its own.
constexpr wchar_t kPreviousProc[] = L"UpdaterPagePreviousProc";

HWND FirstChild(HWND parent, const wchar_t* className) {
  // FindWindowExW with an empty title matches only windows whose title is
  // empty, as the lookup asks.
  return parent == nullptr ? nullptr : FindWindowExW(parent, nullptr, className, L"");
}

LRESULT CALLBACK PageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropW(window, kPreviousProc));
  if (previous == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  if (OpensContextMenu(message, wParam, (GetKeyState(VK_SHIFT) & 0x8000) != 0)) return 0;
  if (message == WM_NCDESTROY) {
    // The window goes: it gets its own procedure back for its last message.
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    RemovePropW(window, kPreviousProc);
  }
  return CallWindowProcW(previous, window, message, wParam, lParam);
}

}  // namespace

bool OpensContextMenu(UINT message, WPARAM wParam, bool shiftDown) {
  switch (message) {
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_CONTEXTMENU:
      return true;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      // F10 arrives as a system key; with Shift it asks for the menu.
      return wParam == VK_APPS || (wParam == VK_F10 && shiftDown);
    default:
      return false;
  }
}

HWND FindDocumentWindow(HWND page) {
  HWND embedding = FirstChild(page, L"Shell Embedding");
  HWND view = FirstChild(embedding, L"Shell DocObject View");
  return FirstChild(view, L"Internet Explorer_Server");
}

bool HookDocumentWindow(HWND page) {
  HWND document = FindDocumentWindow(page);
  if (document == nullptr) return false;
  if (GetPropW(document, kPreviousProc) != nullptr) return true;
  auto previous = GetWindowLongPtrW(document, GWLP_WNDPROC);
  if (previous == 0 || !SetPropW(document, kPreviousProc, reinterpret_cast<HANDLE>(previous)))
    return false;
  // From here the window's messages reach PageWindowProc, which finds the
  // previous procedure already stored.
  if (SetWindowLongPtrW(document, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PageWindowProc)) == 0) {
    RemovePropW(document, kPreviousProc);
    return false;
  }
  return true;
}

}  // namespace platform::ui::win32page
