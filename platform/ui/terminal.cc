// The terminal runtime: no window. The label and the progress bar are one
// line on stderr, refreshed in place on a terminal and written out at most
// once a second (and at every change of phase) elsewhere; message boxes are
// prompts; SIGINT, SIGTERM and SIGHUP ask to close the window.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/close_signals.h"
#include "platform/mutex.h"
#include "platform/ui.h"

namespace platform::ui {

namespace {

constexpr int kBarWidth = 20;
constexpr uint64_t kLineInterval = 1000;   // ms between lines when not on a terminal
constexpr uint64_t kRedrawInterval = 100;  // ms between redraws on a terminal

// The part of a label that stays the same while one phase lasts: the
// progress texts all begin with their changing percentage.
std::string PhaseOf(const std::string& label) {
  size_t digit = label.find_first_of("0123456789");
  return label.substr(0, digit);
}

bool ReadLine(std::string* line) {
  line->clear();
  for (;;) {
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

class TerminalRuntime : public Runtime {
 public:
  TerminalRuntime()
      : outputIsTerminal_(isatty(STDERR_FILENO) == 1), inputIsTerminal_(isatty(STDIN_FILENO) == 1) {
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  }
  ~TerminalRuntime() override {
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  std::string Name() const override { return "terminal"; }
  bool EndsWhenUpdateEnds() const override { return true; }

  int Run(const WindowHandlers& handlers) override {
    int closeRequests = StartCloseRequestWatch();
    {
      MutexLock hold(lock_);
      label_ = handlers.initialLabel;
    }
    if (handlers.onCreate) handlers.onCreate();
    if (!quitting_) Print(handlers.title);

    while (!quitting_) {
      if (pageLoadPending_.exchange(false) && handlers.onPageLoaded) handlers.onPageLoaded();
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {closeRequests, POLLIN, 0}};
      int ready = poll(fds, 2, 100);
      if (ready > 0 && (fds[0].revents & POLLIN)) Drain(wake_[0]);
      if (ready > 0 && (fds[1].revents & POLLIN) && TakeCloseRequests() && !quitting_) {
        bool mayClose = handlers.onCloseQuery ? handlers.onCloseQuery() : true;
        // Signals that came while the question was open asked the same.
        TakeCloseRequests();
        if (mayClose) Quit(0);
      }
      FlushDueLine(false);
    }
    FlushDueLine(true);
    StopCloseRequestWatch();
    return exitCode_;
  }

  void Quit(int exitCode) override {
    bool expected = false;
    if (quitting_.compare_exchange_strong(expected, true)) exitCode_ = exitCode;
    Wake();
  }

  void SetVisible(Control control, bool visible) override {
    MutexLock hold(lock_);
    if (control == Control::Label) labelVisible_ = visible;
    if (control == Control::ProgressBar) barVisible_ = visible;
    ShowLineLocked();
  }

  void SetText(Control control, const std::string& text) override {
    MutexLock hold(lock_);
    if (control != Control::Label) return;
    label_ = text;
    ShowLineLocked();
  }

  std::string Text(Control control) override {
    MutexLock hold(lock_);
    if (control == Control::Label) return label_;
    if (control == Control::Page) return page_;
    return {};
  }

  void SetProgressPosition(int position) override {
    MutexLock hold(lock_);
    position_ = ClampBarPosition(position);
    ShowLineLocked();
  }

  int ProgressPosition() override {
    MutexLock hold(lock_);
    return position_;
  }

  void Navigate(const std::string& address) override {
    {
      MutexLock hold(lock_);
      page_ = address;
    }
    Print("页面：" + address);
    // There is no page to load; it counts as loaded at once, so that what was
    // changed for the loading is put back.
    pageLoadPending_ = true;
    Wake();
  }

  void SetAlwaysOnTop(bool) override {}
  bool HookPageContextMenu() override { return false; }
  void EnableVisualStyles() override {}
  void ProcessPendingEvents() override {}

  Answer MessageBox(const std::string& text, const std::string& caption, Buttons buttons,
                    Icon) override {
    // One prompt at a time: a second would read the first one's answer.
    MutexLock box(boxLock_);
    // The progress line waits while the question is open, so that no redraw
    // writes over it or over the answer being typed.
    struct Pause {
      TerminalRuntime& runtime;
      explicit Pause(TerminalRuntime& r) : runtime(r) { runtime.SetQuestionOpen(true); }
      ~Pause() { runtime.SetQuestionOpen(false); }
    } pause(*this);
    std::string shown = caption.empty() ? kDefaultCaption : caption;
    if (shown.size() < 3 || shown.compare(shown.size() - 3, 3, "：") != 0) shown += "：";
    Print(shown + text);
    if (buttons == Buttons::Ok) {
      if (inputIsTerminal_) {
        Write("（按回车键继续）");
        std::string line;
        ReadLine(&line);
      }
      return Answer::Ok;
    }
    if (!inputIsTerminal_) {
      Print("（没有终端可以回答，按“是”处理）");
      return Answer::Yes;
    }
    for (;;) {
      Write("[y/n] ");
      std::string line;
      if (!ReadLine(&line)) return Answer::Yes;
      std::string answer = Trim(line);
      if (answer == "y" || answer == "Y" || answer == "yes" || answer == "是") return Answer::Yes;
      if (answer == "n" || answer == "N" || answer == "no" || answer == "否") return Answer::No;
    }
  }

 private:
  void Wake() {
    if (wake_[1] < 0) return;
    char byte = 'w';
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
  }

  static void Drain(int fd) {
    char buffer[64];
    ssize_t ignored = read(fd, buffer, sizeof buffer);
    (void)ignored;
  }

  // A line of its own; an open progress line is ended first.
  void Print(const std::string& text) EXCLUDES(lock_) {
    MutexLock hold(lock_);
    EndOpenLineLocked();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }

  // A prompt that the answer completes.
  void Write(const std::string& text) EXCLUDES(lock_) {
    MutexLock hold(lock_);
    EndOpenLineLocked();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  void SetQuestionOpen(bool open) EXCLUDES(lock_) {
    MutexLock hold(lock_);
    questionOpen_ = open;
    // The answer ended the prompt's line; the line held back comes next.
    if (!open && linePending_) WriteLineLocked(ComposeLineLocked(), shownPhase_, TickMs());
  }
  void EndOpenLineLocked() REQUIRES(lock_) {
    if (!lineOpen_) return;
    std::fputs("\n", stderr);
    lineOpen_ = false;
  }

  std::string ComposeLineLocked() const REQUIRES(lock_) {
    std::string line;
    if (barVisible_) {
      int drawn = position_ > 100 ? 100 : position_;
      int filled = drawn * kBarWidth / 100;
      line += "[" + std::string(static_cast<size_t>(filled), '#') +
              std::string(static_cast<size_t>(kBarWidth - filled), '-') + "]";
    }
    if (labelVisible_) {
      if (!line.empty()) line += ' ';
      line += label_;
    }
    return line;
  }

  // Every progress event changes the line; writing each one would make the
  // engine's thread wait for the terminal, so changes within a phase are
  // written at most every kRedrawInterval (kLineInterval off a terminal).
  void ShowLineLocked() REQUIRES(lock_) {
    std::string line = ComposeLineLocked();
    if (line.empty() || line == shownLine_) return;
    if (questionOpen_) {
      linePending_ = true;
      return;
    }
    std::string phase = std::to_string(barVisible_) + std::to_string(labelVisible_) +
                        (labelVisible_ ? PhaseOf(label_) : std::string());
    uint64_t now = TickMs();
    if (phase != shownPhase_ || now - shownAt_ >= Interval()) {
      WriteLineLocked(line, phase, now);
    } else {
      linePending_ = true;
    }
  }

  uint64_t Interval() const { return outputIsTerminal_ ? kRedrawInterval : kLineInterval; }

  void WriteLineLocked(const std::string& line, const std::string& phase, uint64_t now)
      REQUIRES(lock_) {
    if (outputIsTerminal_) {
      std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
      lineOpen_ = true;
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    shownLine_ = line;
    shownPhase_ = phase;
    shownAt_ = now;
    linePending_ = false;
  }

  // Writes out the line held back by the once-a-second rule when it is due,
  // or at once when `now` (the runtime ends).
  void FlushDueLine(bool atEnd) EXCLUDES(lock_) {
    MutexLock hold(lock_);
    if (linePending_ && !(questionOpen_ && !atEnd)) {
      uint64_t now = TickMs();
      if (!atEnd && now - shownAt_ < Interval()) return;
      std::string line = ComposeLineLocked();
      if (!line.empty() && line != shownLine_) {
        WriteLineLocked(line, shownPhase_, now);
      }
      linePending_ = false;
    }
    if (atEnd) EndOpenLineLocked();
  }

  const bool outputIsTerminal_;
  const bool inputIsTerminal_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> quitting_{false};
  std::atomic<int> exitCode_{0};
  std::atomic<bool> pageLoadPending_{false};
  // Held while a message box waits for its answer; taken before lock_.
  Mutex boxLock_;

  Mutex lock_;  // guards the controls below and every write to stderr
  bool labelVisible_ GUARDED_BY(lock_) = false;
  bool barVisible_ GUARDED_BY(lock_) = false;
  std::string label_ GUARDED_BY(lock_);
  std::string page_ GUARDED_BY(lock_);
  int position_ GUARDED_BY(lock_) = 0;
  // A refreshed line without its newline is on the terminal.
  bool lineOpen_ GUARDED_BY(lock_) = false;
  // A message box waits for its answer: the line is not redrawn meanwhile.
  bool questionOpen_ GUARDED_BY(lock_) = false;
  // A change not yet written because of the interval.
  bool linePending_ GUARDED_BY(lock_) = false;
  std::string shownLine_ GUARDED_BY(lock_);
  std::string shownPhase_ GUARDED_BY(lock_);
  uint64_t shownAt_ GUARDED_BY(lock_) = 0;
};

}  // namespace

std::unique_ptr<Runtime> CreateTerminalRuntime() {
  return std::make_unique<TerminalRuntime>();
}

}  // namespace platform::ui
