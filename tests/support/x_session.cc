#include "tests/support/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions();

namespace testsupport {

namespace {

// One connection per call keeps the helpers usable from any thread.
class Connection {
 public:
  Connection() : display_(XOpenDisplay(nullptr)) {}
  ~Connection() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

 private:
  Display* display_;
};

std::string Utf8Property(Display* d, Window w, const char* name) {
  Atom property = XInternAtom(d, name, False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (type == utf8) value.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return value;
}

void Collect(Display* d, Window w, const std::string& title, std::vector<unsigned long>* found) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable &&
      Utf8Property(d, w, "_NET_WM_NAME") == title)
    found->push_back(w);
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) Collect(d, children[i], title, found);
    if (children != nullptr) XFree(children);
  }
}

int IgnoreXErrors(Display*, XErrorEvent*) {
  return 0;  // windows come and go while the tree is walked
}

}  // namespace

XSession::XSession() {
  // The helpers below talk to the server from test threads while the window
  // runtime does from its own: Xlib must lock.
  XInitThreads();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // A screen height of our own tells our server apart from a stale one that
  // still holds the display's abstract socket.
  int height = 700 + static_cast<int>(getpid() % 97);
  // The servers of the session end with the thread that started them, so a
  // crashed test leaves no X server behind.
  testing_support::ChildOptions server;
  server.deathSignal = SIGKILL;
  server.passFd = fds[1];
  bool started =
      xvfb_.Start({"Xvfb", "-displayfd", "3", "-screen", "0",
                   "1024x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
                  server);
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    error_ = "Xvfb could not be started";
    return;
  }
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb reported no display";
    return;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  XSetErrorHandler(IgnoreXErrors);
  {
    Connection x;
    if (x.get() == nullptr || DisplayHeight(x.get(), DefaultScreen(x.get())) != height) {
      error_ = "display " + display_ + " is not the Xvfb started here";
      return;
    }
  }

  server.passFd = -1;
  if (!windowManager_.Start({"openbox", "--sm-disable"}, server)) {
    error_ = "openbox could not be started";
    return;
  }
  // The window manager is ready once it has claimed the root window.
  for (int i = 0; i < 250; ++i) {
    Connection x;
    if (x.get() != nullptr) {
      Atom check = XInternAtom(x.get(), "_NET_SUPPORTING_WM_CHECK", False);
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x.get(), DefaultRootWindow(x.get()), check, 0, 1, False, XA_WINDOW,
                             &type, &format, &count, &after, &data) == Success &&
          data != nullptr) {
        XFree(data);
        if (count == 1) {
          ok_ = true;
          return;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "openbox did not come up";
}

XSession::~XSession() {
  windowManager_.Stop();
  xvfb_.Stop();
}

void XSession::ShareSanitizerSuppressions() {
  if (suppressions_.path().empty()) return;
  struct Kind {
    const char* variable;
    const char* file;
    const char* text;
  };
  for (const Kind& kind : {Kind{"LSAN_OPTIONS", "lsan.supp", __lsan_default_suppressions()},
                           Kind{"TSAN_OPTIONS", "tsan.supp", __tsan_default_suppressions()}}) {
    std::string path = suppressions_.File(kind.file);
    std::ofstream(path) << kind.text;
    const char* old = std::getenv(kind.variable);
    std::string options = old != nullptr ? std::string(old) + ":" : "";
    options += "suppressions=" + path;
    setenv(kind.variable, options.c_str(), 1);
  }
}

void XSessionEnvironment::SetUp() {
  // The web view's sandbox cannot be set up for root inside a container;
  // only then, and only for the window tests, it is turned off.
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  if (forPrograms_) setenv("UPDATER_UI", "gtk", 1);
  session_ = std::make_unique<XSession>();
  if (forPrograms_) session_->ShareSanitizerSuppressions();
  StartHangWatchdog(240);
}

void XSessionEnvironment::TearDown() {
  session_.reset();
}

void StartHangWatchdog(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::fprintf(stderr, "hang watchdog: still running after %d s; stacks follow\n", seconds);
    std::string pid = std::to_string(getpid());
    RunTool({"gdb", "-batch", "-p", pid, "-ex", "thread apply all bt 30"}, nullptr, 2);
    std::abort();
  }).detach();
}

int RunTool(const std::vector<std::string>& argv, std::string* out) {
  return RunTool(argv, out, -1);
}

int RunTool(const std::vector<std::string>& argv, std::string* out, int stdoutFd) {
  testing_support::RunResult run = testing_support::RunProgram(argv);
  if (out != nullptr) *out = run.output;
  if (stdoutFd >= 0) {
    for (size_t at = 0; at < run.output.size();) {
      ssize_t n = write(stdoutFd, run.output.data() + at, run.output.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  return run.exitCode;
}

std::vector<unsigned long> FindWindows(const std::string& title) {
  std::vector<unsigned long> found;
  Connection x;
  if (x.get() == nullptr) return found;
  Collect(x.get(), DefaultRootWindow(x.get()), title, &found);
  return found;
}

unsigned long WaitForWindow(const std::string& title, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::vector<unsigned long> found = FindWindows(title);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

bool WaitForNoWindow(const std::string& title, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (FindWindows(title).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool ClientGeometry(unsigned long window, WindowGeometry* g) {
  Connection x;
  if (x.get() == nullptr) return false;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.get(), window, &a)) return false;
  Window child;
  XTranslateCoordinates(x.get(), window, DefaultRootWindow(x.get()), 0, 0, &g->x, &g->y, &child);
  g->width = a.width;
  g->height = a.height;
  return true;
}

bool FrameGeometry(unsigned long window, WindowGeometry* g) {
  Connection x;
  if (x.get() == nullptr) return false;
  // The frame is the client's ancestor just below the root.
  Window w = window, root, parent, *children = nullptr;
  unsigned int count;
  while (XQueryTree(x.get(), w, &root, &parent, &children, &count)) {
    if (children != nullptr) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.get(), w, &a)) return false;
  g->x = a.x;
  g->y = a.y;
  g->width = a.width + 2 * a.border_width;
  g->height = a.height + 2 * a.border_width;
  return true;
}

std::string WindowState(unsigned long window) {
  Connection x;
  if (x.get() == nullptr) return {};
  Atom property = XInternAtom(x.get(), "_NET_WM_STATE", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string names;
  if (XGetWindowProperty(x.get(), window, property, 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    Atom* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(x.get(), atoms[i]);
      if (name != nullptr) {
        names += std::string(name) + " ";
        XFree(name);
      }
    }
    XFree(data);
  }
  return names;
}

bool RequestClose(unsigned long window) {
  Connection x;
  if (x.get() == nullptr) return false;
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x.get(), "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or a person's tool
  Status sent = XSendEvent(x.get(), DefaultRootWindow(x.get()), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(x.get());
  return sent != 0;
}

bool SaveScreenshot(const std::string& path) {
  return RunTool({"import", "-window", "root", path}) == 0;
}

int WindowProcess(unsigned long window) {
  Connection x;
  if (x.get() == nullptr) return 0;
  Atom property = XInternAtom(x.get(), "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  int pid = 0;
  if (XGetWindowProperty(x.get(), window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1) pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

bool ProcessAlive(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace testsupport

// The toolkit's libraries keep caches (fonts, accessibility bus, type
// system) for the life of the process and never free them; the leak checker
// is told so for the window tests, which are the ones that load them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n";
}

// The toolkit and the web view's engine synchronise their threads with
// futexes and primitives of their own that the race checker cannot see, as
// they are not built for it; its reports from inside them are noise. The
// runtime's own hand-offs between threads go through std::mutex and stay
// checked where the stacks show no toolkit frame.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libjavascriptcoregtk-4.1.so\n"
         "race:libwebkit2gtk-4.1.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgdk-3.so\n"
         "race:libgtk-3.so\n"
         "race:swrast_dri.so\n"
         "race:libEGL_mesa.so\n"
         "race:libfontconfig.so\n"
         "race:libpango-1.0.so\n";
}
