// Window services over Xlib. Each call opens its own display connection, so
// that it never shares state with a toolkit that runs on another thread.
#include "platform/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/mutex.h"

namespace platform {

namespace {

// Xlib's error handler is process-wide. A window may vanish between listing
// and reading it, and the default handler would end the process then, so
// errors on our own connection are swallowed; others go to whoever had the
// handler before (the toolkit, say).
// The handler runs on whichever thread meets an error: ours, which holds
// `sessionLock` (so the handler cannot take it), or the toolkit's on its
// own connection at any moment of a session. It therefore reads the two
// words below without the lock, and they are atomic. `previousHandler` is
// kept when a session ends, so that a call already under way on another
// thread still passes the error on.
platform::Mutex sessionLock;  // one session, and so one handler swap, at a time
std::atomic<Display*> ownDisplay{nullptr};
std::atomic<XErrorHandler> previousHandler{nullptr};

int SwallowOwnErrors(Display* display, XErrorEvent* event) {
  if (display == ownDisplay.load()) return 0;
  XErrorHandler previous = previousHandler.load();
  return previous != nullptr ? previous(display, event) : 0;
}

// One display connection with the error handler in place for its lifetime.
class Session {
 public:
  Session() : hold_(sessionLock) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    display_ = XOpenDisplay(name);
    if (display_ == nullptr) return;
    ownDisplay = display_;
    // Until the store, an error of another connection goes to the handler
    // that the last session passed errors on to (none before the first).
    previousHandler = XSetErrorHandler(SwallowOwnErrors);
  }
  ~Session() {
    if (display_ == nullptr) return;
    XSync(display_, False);
    XSetErrorHandler(previousHandler.load());
    ownDisplay = nullptr;
    XCloseDisplay(display_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Display* display() const { return display_; }

 private:
  platform::MutexLock hold_;
  Display* display_ = nullptr;
};

// The items of a window property of `type` and format `format`, as longs
// (format 32) or bytes (format 8).
bool ReadProperty(Display* display, Window window, Atom property, Atom type, int format,
                  std::vector<unsigned char>* bytes, unsigned long* count) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType,
                                  &actualFormat, &items, &after, &data);
  bool ok = status == Success && data != nullptr && actualType == type && actualFormat == format;
  if (ok) {
    size_t unit = format == 32 ? sizeof(long) : (format == 16 ? sizeof(short) : 1);
    bytes->assign(data, data + items * unit);
    *count = items;
  }
  if (data != nullptr) XFree(data);
  return ok;
}

bool WindowTitle(Display* display, Window window, std::string* title) {
  std::vector<unsigned char> bytes;
  unsigned long count = 0;
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (ReadProperty(display, window, netName, utf8, 8, &bytes, &count)) {
    title->assign(bytes.begin(), bytes.end());
    return true;
  }
  XTextProperty text{};
  if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) return false;
  title->assign(reinterpret_cast<char*>(text.value), text.nitems);
  XFree(text.value);
  return true;
}

// The managed top-level windows: the window manager's client list when there
// is one, else the root's children and, below frames that carry no title,
// their children.
std::vector<Window> TopLevelWindows(Display* display) {
  std::vector<Window> windows;
  Window root = DefaultRootWindow(display);
  std::vector<unsigned char> bytes;
  unsigned long count = 0;
  Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  if (ReadProperty(display, root, clientList, XA_WINDOW, 32, &bytes, &count) && count > 0) {
    const long* ids = reinterpret_cast<const long*>(bytes.data());
    for (unsigned long i = 0; i < count; ++i) windows.push_back(static_cast<Window>(ids[i]));
    return windows;
  }
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &n) == 0) return windows;
  for (unsigned int i = 0; i < n; ++i) {
    windows.push_back(children[i]);
    std::string title;
    if (WindowTitle(display, children[i], &title)) continue;
    Window* inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(display, children[i], &rootReturn, &parent, &inner, &m) != 0) {
      for (unsigned int j = 0; j < m; ++j) windows.push_back(inner[j]);
      if (inner != nullptr) XFree(inner);
    }
  }
  if (children != nullptr) XFree(children);
  return windows;
}

bool HasProperty(Display* display, Window window, Atom property) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType,
                                  &actualType, &actualFormat, &items, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && actualType != None;
}

// The top-level window that holds `window`: walking up from it, the first
// that a window manager manages (it carries WM_STATE), else the one just
// below the root. 0 when the window does not exist.
Window TopLevelOf(Display* display, Window window) {
  Atom wmState = XInternAtom(display, "WM_STATE", True);
  Window current = window;
  // Window trees are shallow; the bound only guards against a broken server.
  for (int depth = 0; depth < 256; ++depth) {
    if (wmState != None && HasProperty(display, current, wmState)) return current;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, current, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root) return current;
    current = parent;
  }
  return current;
}

}  // namespace

uint32_t WindowOwnerProcess(uint64_t windowHandle) {
  if (windowHandle == 0 || windowHandle > 0xFFFFFFFFu) return 0;
  Session session;
  Display* display = session.display();
  if (display == nullptr) return 0;
  std::vector<unsigned char> bytes;
  unsigned long count = 0;
  Atom pid = XInternAtom(display, "_NET_WM_PID", False);
  // A child window (a button, the page) names its top-level window's owner.
  Window window = TopLevelOf(display, static_cast<Window>(windowHandle));
  if (window == 0 || !ReadProperty(display, window, pid, XA_CARDINAL, 32, &bytes, &count) ||
      count < 1) {
    return 0;
  }
  return static_cast<uint32_t>(*reinterpret_cast<const unsigned long*>(bytes.data()));
}

uint64_t FindTopLevelWindowByTitle(const std::string& title) {
  Session session;
  Display* display = session.display();
  if (display == nullptr) return 0;
  for (Window window : TopLevelWindows(display)) {
    std::string name;
    if (WindowTitle(display, window, &name) && name == title) return window;
  }
  return 0;
}

}  // namespace platform
