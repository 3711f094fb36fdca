// The window runtime: the updater's one window with its controls, message
// boxes and the message loop. Two runtimes implement it: "terminal" (no window;
// progress and label on stderr, message boxes as prompts) and "gtk" (a GTK 3
// window with a WebKitGTK page). Every method may be called from any thread;
// the runtime marshals the call to its UI thread, and MessageBox blocks its
// caller until it is answered.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::ui {

// The controls of the main window.
enum class Control {
  Page,         // the embedded web page ("彗星网页框1")
  Label,        // the transparent status label ("标签2")
  ProgressBar,  // the progress bar ("进度条1"), range 0..100
  Zip,          // the invisible ZIP control ("ZIP压缩1")
};

enum class Buttons { Ok, YesNo };
enum class Icon { None, Information, Question, Warning, Error };
enum class Answer { Ok, Yes, No };

// What the updater's logic gives the window: its texts, and handlers that
// each run on the UI thread.
struct WindowHandlers {
  std::string title;                   // the window's title (the terminal's first line)
  std::string initialLabel;            // the label's text until another is set
  std::function<void()> onCreate;      // while the window is created, before it is shown
  std::function<void()> onPageLoaded;  // the page finished loading (may come more than once)
  std::function<bool()> onCloseQuery;  // the user asks to close; true lets the window close
};

// The progress bar keeps its position within these bounds whatever is set,
// and draws it clipped to 0..100.
inline constexpr int kBarStoredMin = 0;
inline constexpr int kBarStoredMax = 32767;
inline int ClampBarPosition(int position) {
  return position < kBarStoredMin ? kBarStoredMin
                                  : (position > kBarStoredMax ? kBarStoredMax : position);
}

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Name of the runtime: "terminal" or "gtk".
  virtual std::string Name() const = 0;

  // Creates the main window (running handlers.onCreate), shows it and runs the
  // message loop until Quit. Returns the exit code given to Quit. Requests to
  // close from outside the window (SIGINT, SIGTERM, SIGHUP) ask onCloseQuery
  // while the loop runs; once it has ended the program is closing, and those
  // that still come are void until it ends.
  virtual int Run(const WindowHandlers& handlers) = 0;
  // Ends the message loop; Run returns `exitCode`. Safe from any thread.
  virtual void Quit(int exitCode) = 0;

  virtual void SetVisible(Control control, bool visible) = 0;
  virtual void SetText(Control control, const std::string& text) = 0;
  virtual std::string Text(Control control) = 0;
  // Stores ClampBarPosition(position); ProgressPosition reads the stored value.
  virtual void SetProgressPosition(int position) = 0;
  virtual int ProgressPosition() = 0;
  // Loads `address` into the page control (no flags, frame or extra headers).
  virtual void Navigate(const std::string& address) = 0;
  virtual void SetAlwaysOnTop(bool onTop) = 0;
  // Suppresses the page's context menu and swallows right-button presses and
  // releases on the page. Returns false when the page's document window does
  // not exist yet (the hook is then not tried again by the caller).
  virtual bool HookPageContextMenu() = 0;
  // Turns on the platform's visual styles for standard controls.
  virtual void EnableVisualStyles() = 0;
  // Lets pending window events run (no-op where the UI has its own thread).
  virtual void ProcessPendingEvents() = 0;

  // True for a runtime without a window that the user closes (terminal): the
  // program then ends by itself when the update has ended, with exit code 0
  // when it was installed and 1 when not. A windowed runtime leaves it open.
  virtual bool EndsWhenUpdateEnds() const { return false; }

  // A modal message box, placed over the main window while that is on screen.
  // An empty caption shows the default caption "信息：".
  virtual Answer MessageBox(const std::string& text, const std::string& caption, Buttons buttons,
                            Icon icon) = 0;
  // Closes every Yes/No question still open, as if dismissed: each caller
  // gets No. For a question the program's state has made moot, so that no
  // later box opens on top of it.
  virtual void WithdrawQuestions() {}
};

inline const char kDefaultCaption[] = "信息：";

// The runtime chosen by UPDATER_UI ("gtk" or "terminal"), else gtk when a
// display is set and the gtk runtime is linked in, else terminal.
std::unique_ptr<Runtime> CreateRuntime();

// Creates the terminal runtime.
std::unique_ptr<Runtime> CreateTerminalRuntime();

// Set by the gtk runtime's library at start-up so that CreateRuntime can find
// it without the platform library depending on the toolkit.
using RuntimeFactory = std::unique_ptr<Runtime> (*)();
void RegisterGtkRuntime(RuntimeFactory factory);

}  // namespace platform::ui
