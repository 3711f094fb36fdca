// The page's context-menu hook: the document window of the WebBrowser
// control ("Internet Explorer_Server" below "Shell Embedding" and "Shell
// DocObject View") gets a window procedure of ours in front of its own that
// swallows everything that would open the page's context menu.
#pragma once

#include <windows.h>

namespace platform::ui::win32page {

// The page's document window below `page` (the window that holds the
// control): the first child of class "Shell Embedding" with an empty title,
// below it the first "Shell DocObject View", below that the first "Internet
// Explorer_Server", each with an empty title. nullptr when any of them is
// missing (the control shows no document yet, or has no HTML engine).
HWND FindDocumentWindow(HWND page);

// Puts the hook's window procedure in front of the document window's own.
// True when the procedure was replaced (or already is ours); false when
// there is no document window or the system refused. Window thread of the
// document window only. The hook removes itself when that window is
// destroyed.
bool HookDocumentWindow(HWND page);

// True for a message the hook swallows: right-button presses and releases,
// WM_CONTEXTMENU, and the keyboard's menu keys (Shift+F10, the Apps key).
bool OpensContextMenu(UINT message, WPARAM wParam, bool shiftDown);

}  // namespace platform::ui::win32page
