// The GTK runtime. The controls' state lives in a model under a lock, so that
// setters and getters from any thread return at once and a value read back is
// the value just set; each change then posts a job that brings the widget in
// line with the model on the toolkit's thread. Jobs run in the order posted.
#include "platform/ui/gtk/gtk_runtime.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace platform::ui {

namespace {

// The window's outer size and place on the screen; the controls' places in
// its client area.
constexpr int kWindowX = 50, kWindowY = 50;
constexpr int kOuterWidth = 342, kOuterHeight = 343;
constexpr GtkRect kPageRect{-1, 0, 429, 283};
constexpr GtkRect kBarRect{0, 284, 336, 26};
constexpr GtkRect kLabelRect{47, 291, 248, 11};
constexpr GtkRect kZipRect{360, -34, 26, 26};

// The bar fills its whole height; the label's font fits its 11 pixels and
// leaves the bar showing through.
const char kCss[] =
    "#updater-bar { min-height: 26px; }\n"
    "#updater-bar trough { min-height: 24px; }\n"
    "#updater-bar progress { min-height: 24px; }\n"
    "#updater-label { font-size: 8px; background: none; padding: 0; margin: 0; }\n";

constexpr int kControlCount = 4;
int Index(Control control) {
  return static_cast<int>(control);
}

// A message box asked from a thread other than the toolkit's.
struct PendingBox {
  Mutex lock;
  CondVar answered;  // signalled when done is set
  bool done GUARDED_BY(lock) = false;
  Answer answer GUARDED_BY(lock) = Answer::Ok;
  Buttons buttons = Buttons::Ok;  // set before the box is shared
  GtkWidget* dialog = nullptr;    // toolkit thread only
};

Answer DismissedAnswer(Buttons buttons) {
  // Without an answer the safe choice of a Yes/No question is No.
  return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
}

Answer AnswerOf(int response, Buttons buttons) {
  switch (response) {
    case GTK_RESPONSE_YES:
      return Answer::Yes;
    case GTK_RESPONSE_NO:
      return Answer::No;
    case GTK_RESPONSE_OK:
      return Answer::Ok;
    default:
      return DismissedAnswer(buttons);
  }
}

GtkWidget* NewDialog(const std::string& text, const std::string& caption, Buttons buttons,
                     Icon icon, GtkWidget* owner) {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (icon) {
    case Icon::Information:
      type = GTK_MESSAGE_INFO;
      break;
    case Icon::Question:
      type = GTK_MESSAGE_QUESTION;
      break;
    case Icon::Warning:
      type = GTK_MESSAGE_WARNING;
      break;
    case Icon::Error:
      type = GTK_MESSAGE_ERROR;
      break;
    case Icon::None:
      break;
  }
  // Modal for the program. Over the main window while that is on screen, so
  // that the box is seen where the update is, not wherever the window
  // manager would put a window of its own; before that, on the screen's
  // centre.
  bool overOwner = owner != nullptr && gtk_widget_get_mapped(owner);
  GtkWidget* dialog =
      gtk_message_dialog_new(overOwner ? GTK_WINDOW(owner) : nullptr, GTK_DIALOG_MODAL, type,
                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.empty() ? kDefaultCaption : caption.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog),
                          overOwner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (buttons == Buttons::YesNo) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "是(_Y)", GTK_RESPONSE_YES);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "否(_N)", GTK_RESPONSE_NO);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    // A question is answered, not closed away.
    gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  return dialog;
}

void InstallCss() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

class GtkRuntime : public Runtime {
 public:
  GtkRuntime() { model_.visible[Index(Control::Page)] = true; }
  ~GtkRuntime() override {
    for (guint source : endSignals_) {
      if (source != 0) g_source_remove(source);
    }
    // Jobs posted to a window that never ran must not run on a later one.
    MutexLock hold(jobsLock_);
    if (drainSource_ != 0) g_source_remove(drainSource_);
  }

  std::string Name() const override { return "gtk"; }

  int Run(const WindowHandlers& handlers) override;

  void Quit(int exitCode) override {
    {
      MutexLock hold(modelLock_);
      if (quitRequested_) return;
      quitRequested_ = true;
      exitCode_ = exitCode;
    }
    Post([this] {
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    });
  }

  void SetVisible(Control control, bool visible) override {
    {
      MutexLock hold(modelLock_);
      model_.visible[Index(control)] = visible;
    }
    Post([this, control] { ApplyControl(control); });
  }

  void SetText(Control control, const std::string& text) override {
    {
      MutexLock hold(modelLock_);
      model_.text[Index(control)] = text;
    }
    Post([this, control] { ApplyControl(control); });
  }

  std::string Text(Control control) override {
    MutexLock hold(modelLock_);
    return model_.text[Index(control)];
  }

  void SetProgressPosition(int position) override {
    {
      MutexLock hold(modelLock_);
      model_.position = ClampBarPosition(position);
    }
    Post([this] { ApplyControl(Control::ProgressBar); });
  }

  int ProgressPosition() override {
    MutexLock hold(modelLock_);
    return model_.position;
  }

  void Navigate(const std::string& address) override {
    {
      MutexLock hold(modelLock_);
      model_.text[Index(Control::Page)] = address;
    }
    Post([this, address] {
      if (page_ == nullptr) return;
      // An empty address shows an empty page, as a browser would.
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(page_),
                               address.empty() ? "about:blank" : address.c_str());
    });
  }

  void SetAlwaysOnTop(bool onTop) override {
    {
      MutexLock hold(modelLock_);
      model_.onTop = onTop;
    }
    Post([this, onTop] {
      if (window_ != nullptr) gtk_window_set_keep_above(GTK_WINDOW(window_), onTop);
    });
  }

  bool HookPageContextMenu() override {
    if (!pageExists_) return false;
    Post([this] { HookOnUiThread(); });
    return true;
  }

  void EnableVisualStyles() override {
    // GTK draws every standard control with the theme already.
  }

  void ProcessPendingEvents() override {
    if (!OnUiThread()) return;
    // Bounded: the web view's timers may always have something pending.
    for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }

  Answer MessageBox(const std::string& text, const std::string& caption, Buttons buttons,
                    Icon icon) override;
  void WithdrawQuestions() override;

  bool Inspect(GtkWindowInspection* out);

 private:
  struct Model {
    bool visible[kControlCount] = {};
    std::string text[kControlCount];
    int position = 0;
    bool onTop = false;
  };

  bool OnUiThread() const { return hasUiThread_ && std::this_thread::get_id() == uiThread_; }

  // Runs `job` on the toolkit's thread: at once when called there, else from
  // the main loop. Dropped once the window has ended.
  void Post(std::function<void()> job) EXCLUDES(jobsLock_);
  static gboolean DrainJobs(gpointer self);
  // Runs `job` on the toolkit's thread and waits for it; false when the
  // window has ended (or never started) before it could run.
  bool RunAndWait(std::function<void()> job) EXCLUDES(jobsLock_);

  void BuildWindow() EXCLUDES(modelLock_);
  void ApplyControl(Control control) EXCLUDES(modelLock_);
  void HookOnUiThread();
  void FitOuterSize();
  void Teardown() EXCLUDES(jobsLock_);
  Answer RunDialogHere(const std::string& text, const std::string& caption, Buttons buttons,
                       Icon icon);

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnEndSignal(gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer);
  static gboolean OnPageButton(GtkWidget*, GdkEventButton* event, gpointer);
  static void OnBoxResponse(GtkDialog* dialog, int response, gpointer box);

  WindowHandlers handlers_;

  // The controls as the program set them; the widgets follow on the
  // toolkit's thread.
  Mutex modelLock_;
  Model model_ GUARDED_BY(modelLock_);
  bool quitRequested_ GUARDED_BY(modelLock_) = false;
  int exitCode_ GUARDED_BY(modelLock_) = 0;

  // Jobs for the toolkit's thread, and the message boxes that callers on
  // other threads wait for. Never held while a job runs or a box waits.
  Mutex jobsLock_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(jobsLock_);
  guint drainSource_ GUARDED_BY(jobsLock_) = 0;
  bool ended_ GUARDED_BY(jobsLock_) = false;
  std::vector<std::shared_ptr<PendingBox>> boxes_ GUARDED_BY(jobsLock_);

  std::atomic<bool> hasUiThread_{false};
  std::thread::id uiThread_;
  std::atomic<bool> pageExists_{false};

  // Toolkit thread only.
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* layout_ = nullptr;
  GtkWidget* page_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* zip_ = nullptr;
  bool hooked_ = false;
  bool askingToClose_ = false;
  // SIGTERM, SIGINT and SIGHUP, watched from the first loop on; asked as
  // close requests until the loop has ended.
  guint endSignals_[3] = {0, 0, 0};
  bool loopEnded_ = false;
  // The questions asked on the toolkit's thread itself, each in its own
  // nested loop; the innermost last.
  std::vector<GtkWidget*> hereQuestions_;
  int clientWidth_ = kOuterWidth, clientHeight_ = kOuterHeight;
};

void GtkRuntime::Post(std::function<void()> job) {
  if (OnUiThread()) {
    job();
    return;
  }
  MutexLock hold(jobsLock_);
  if (ended_) return;
  jobs_.push_back(std::move(job));
  if (drainSource_ == 0)
    drainSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, DrainJobs, this, nullptr);
}

gboolean GtkRuntime::DrainJobs(gpointer self) {
  auto* rt = static_cast<GtkRuntime*>(self);
  std::deque<std::function<void()>> jobs;
  {
    MutexLock hold(rt->jobsLock_);
    jobs.swap(rt->jobs_);
    rt->drainSource_ = 0;
  }
  for (auto& job : jobs) job();
  return G_SOURCE_REMOVE;
}

bool GtkRuntime::RunAndWait(std::function<void()> job) {
  if (OnUiThread()) {
    job();
    return true;
  }
  struct Wait {
    Mutex lock;  // taken before jobsLock_
    CondVar doneSignal;
    bool done GUARDED_BY(lock) = false;
  };
  auto wait = std::make_shared<Wait>();
  {
    MutexLock hold(jobsLock_);
    if (ended_ || !hasUiThread_) return false;
  }
  Post([wait, job] {
    job();
    MutexLock hold(wait->lock);
    wait->done = true;
    wait->doneSignal.NotifyAll();
  });
  MutexLock hold(wait->lock);
  // The window may end before the job runs; look again now and then.
  while (!wait->done) {
    if (!wait->doneSignal.WaitFor(wait->lock, std::chrono::milliseconds(100))) {
      MutexLock jobsHold(jobsLock_);
      if (ended_) return false;
    }
  }
  return true;
}

int GtkRuntime::Run(const WindowHandlers& handlers) {
  handlers_ = handlers;
  {
    MutexLock hold(modelLock_);
    model_.text[Index(Control::Label)] = handlers.initialLabel;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("无法打开窗口：没有可用的图形显示。\n", stderr);
    return 1;
  }
  uiThread_ = std::this_thread::get_id();
  hasUiThread_ = true;
  InstallCss();
  BuildWindow();
  loopEnded_ = false;

  if (handlers_.onCreate) handlers_.onCreate();

  bool quit;
  {
    MutexLock hold(modelLock_);
    quit = quitRequested_;
  }
  if (!quit) {
    gtk_widget_show(layout_);
    gtk_widget_show(window_);
    // Jobs posted from other threads before now, a Quit among them, run
    // from the loop in their order.
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Being asked to end (a session ending, kill, Ctrl+C in the terminal
    // that started it) is a close request like the close button. The
    // sources stay until the runtime goes: removing the last one would give
    // the signals their default action back while the program is on its way
    // out.
    if (endSignals_[0] == 0) {
      endSignals_[0] = g_unix_signal_add(SIGTERM, OnEndSignal, this);
      endSignals_[1] = g_unix_signal_add(SIGINT, OnEndSignal, this);
      endSignals_[2] = g_unix_signal_add(SIGHUP, OnEndSignal, this);
    }
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  loopEnded_ = true;
  Teardown();
  MutexLock hold(modelLock_);
  return exitCode_;
}

void GtkRuntime::BuildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), handlers_.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_NORTH_WEST);
  gtk_window_move(GTK_WINDOW(window_), kWindowX, kWindowY);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);

  // A layout, unlike a fixed container, clips its children and does not grow
  // to hold them: the page is wider than the window.
  layout_ = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(layout_, clientWidth_, clientHeight_);
  gtk_container_add(GTK_CONTAINER(window_), layout_);

  page_ = webkit_web_view_new();
  // Pages that name no encoding are read as UTF-8, the encoding of every
  // text of this program, not as Latin-1.
  webkit_settings_set_default_charset(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(page_)),
                                      "UTF-8");
  gtk_widget_set_size_request(page_, kPageRect.width, kPageRect.height);
  gtk_layout_put(GTK_LAYOUT(layout_), page_, kPageRect.x, kPageRect.y);
  g_signal_connect(page_, "load-changed", G_CALLBACK(OnLoadChanged), this);

  // The bar goes in before the label, so the label is drawn over it.
  bar_ = gtk_progress_bar_new();
  gtk_widget_set_name(bar_, "updater-bar");
  gtk_widget_set_size_request(bar_, kBarRect.width, kBarRect.height);
  gtk_layout_put(GTK_LAYOUT(layout_), bar_, kBarRect.x, kBarRect.y);

  label_ = gtk_label_new(nullptr);
  gtk_widget_set_name(label_, "updater-label");
  gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(label_), 0.5f);
  gtk_widget_set_size_request(label_, kLabelRect.width, kLabelRect.height);
  gtk_layout_put(GTK_LAYOUT(layout_), label_, kLabelRect.x, kLabelRect.y);

  // The ZIP control has no look; it sits outside the visible area.
  zip_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(zip_, kZipRect.width, kZipRect.height);
  gtk_layout_put(GTK_LAYOUT(layout_), zip_, kZipRect.x, kZipRect.y);

  pageExists_ = true;
  for (Control c : {Control::Page, Control::Label, Control::ProgressBar, Control::Zip})
    ApplyControl(c);
  bool onTop;
  {
    MutexLock hold(modelLock_);
    onTop = model_.onTop;
  }
  gtk_window_set_keep_above(GTK_WINDOW(window_), onTop);
}

void GtkRuntime::ApplyControl(Control control) {
  if (window_ == nullptr) return;
  bool visible;
  std::string text;
  int position;
  {
    MutexLock hold(modelLock_);
    visible = model_.visible[Index(control)];
    text = model_.text[Index(control)];
    position = model_.position;
  }
  GtkWidget* widget = nullptr;
  switch (control) {
    case Control::Page:
      widget = page_;
      break;
    case Control::Label:
      widget = label_;
      gtk_label_set_text(GTK_LABEL(label_), text.c_str());
      break;
    case Control::ProgressBar:
      widget = bar_;
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::min(position, 100) / 100.0);
      break;
    case Control::Zip:
      widget = zip_;
      break;
  }
  gtk_widget_set_visible(widget, visible);
}

void GtkRuntime::HookOnUiThread() {
  if (hooked_ || page_ == nullptr) return;
  hooked_ = true;
  g_signal_connect(page_, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  g_signal_connect(page_, "button-press-event", G_CALLBACK(OnPageButton), nullptr);
  g_signal_connect(page_, "button-release-event", G_CALLBACK(OnPageButton), nullptr);
}

gboolean GtkRuntime::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu, also not from the keyboard's menu key
}

gboolean GtkRuntime::OnPageButton(GtkWidget*, GdkEventButton* event, gpointer) {
  // Swallowed before the view hands it to the page.
  return event->button == GDK_BUTTON_SECONDARY ? TRUE : FALSE;
}

void GtkRuntime::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* rt = static_cast<GtkRuntime*>(self);
  if (event == WEBKIT_LOAD_FINISHED && rt->handlers_.onPageLoaded) rt->handlers_.onPageLoaded();
}

gboolean GtkRuntime::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* rt = static_cast<GtkRuntime*>(self);
  // A second click on the close button while the question is up asks nothing.
  if (rt->askingToClose_) return TRUE;
  rt->askingToClose_ = true;
  bool close = !rt->handlers_.onCloseQuery || rt->handlers_.onCloseQuery();
  rt->askingToClose_ = false;
  // Closing always ends the program; the window is destroyed when Run ends.
  if (close) rt->Quit(0);
  return TRUE;
}

gboolean GtkRuntime::OnEndSignal(gpointer self) {
  // Once the loop has ended the program is closing; the teardown's last
  // iterations must not ask anything.
  if (!static_cast<GtkRuntime*>(self)->loopEnded_) OnDelete(nullptr, nullptr, self);
  return G_SOURCE_CONTINUE;
}

gboolean GtkRuntime::OnConfigure(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkRuntime*>(self)->FitOuterSize();
  return FALSE;
}

// The size given is the outer one, frame included. The frame is known only
// once the window manager has framed the window: the client area then
// shrinks by it. Without a window manager the client area is the whole size.
void GtkRuntime::FitOuterSize() {
  GdkWindow* gdkWindow = gtk_widget_get_window(window_);
  if (gdkWindow == nullptr) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdkWindow, &frame);
  int frameX = frame.width - gdk_window_get_width(gdkWindow);
  int frameY = frame.height - gdk_window_get_height(gdkWindow);
  if (frameX < 0 || frameY < 0 || frameX >= kOuterWidth || frameY >= kOuterHeight) return;
  int width = kOuterWidth - frameX, height = kOuterHeight - frameY;
  if (width == clientWidth_ && height == clientHeight_) return;
  clientWidth_ = width;
  clientHeight_ = height;
  gtk_widget_set_size_request(layout_, width, height);
}

Answer GtkRuntime::RunDialogHere(const std::string& text, const std::string& caption,
                                 Buttons buttons, Icon icon) {
  GtkWidget* dialog = NewDialog(text, caption, buttons, icon, window_);
  if (buttons == Buttons::YesNo) hereQuestions_.push_back(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  hereQuestions_.erase(std::remove(hereQuestions_.begin(), hereQuestions_.end(), dialog),
                       hereQuestions_.end());
  gtk_widget_destroy(dialog);
  return AnswerOf(response, buttons);
}

void GtkRuntime::WithdrawQuestions() {
  // Posted, so it runs before any box asked for after it.
  Post([this] {
    std::vector<GtkWidget*> open = hereQuestions_;
    {
      MutexLock hold(jobsLock_);
      for (auto& box : boxes_) {
        if (box->buttons == Buttons::YesNo && box->dialog != nullptr) open.push_back(box->dialog);
      }
    }
    // Off the screen at once; each caller then gets the dismissed answer.
    for (GtkWidget* dialog : open) {
      gtk_widget_hide(dialog);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    }
  });
}

void GtkRuntime::OnBoxResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* box = static_cast<PendingBox*>(data);
  {
    MutexLock hold(box->lock);
    box->answer = AnswerOf(response, box->buttons);
    box->done = true;
    box->dialog = nullptr;
  }
  box->answered.NotifyAll();
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

Answer GtkRuntime::MessageBox(const std::string& text, const std::string& caption, Buttons buttons,
                              Icon icon) {
  if (OnUiThread()) return RunDialogHere(text, caption, buttons, icon);

  auto box = std::make_shared<PendingBox>();
  box->buttons = buttons;
  {
    MutexLock hold(jobsLock_);
    if (ended_) {
      // The window is gone: the text still reaches the user.
      std::fprintf(stderr, "%s%s\n", caption.empty() ? kDefaultCaption : caption.c_str(),
                   text.c_str());
      return DismissedAnswer(buttons);
    }
    boxes_.push_back(box);
  }
  // The box is shown without a nested loop, so the toolkit's thread keeps
  // serving the window while the caller waits.
  Post([this, box, text, caption, buttons, icon] {
    {
      MutexLock hold(box->lock);
      if (box->done) return;
    }
    box->dialog = NewDialog(text, caption, buttons, icon, window_);
    g_signal_connect(box->dialog, "response", G_CALLBACK(OnBoxResponse), box.get());
    gtk_widget_show_all(box->dialog);
  });
  Answer answer;
  {
    MutexLock hold(box->lock);
    while (!box->done) box->answered.Wait(box->lock);
    answer = box->answer;
  }
  MutexLock hold(jobsLock_);
  boxes_.erase(std::remove(boxes_.begin(), boxes_.end(), box), boxes_.end());
  return answer;
}

void GtkRuntime::Teardown() {
  std::vector<std::shared_ptr<PendingBox>> boxes;
  {
    MutexLock hold(jobsLock_);
    ended_ = true;
    jobs_.clear();
    if (drainSource_ != 0) g_source_remove(drainSource_);
    drainSource_ = 0;
    boxes = boxes_;
  }
  // A thread still waiting for an answer gets the dismissed one, so that the
  // exit routine never waits on a box nobody can see any more.
  for (auto& box : boxes) {
    GtkWidget* dialog = nullptr;
    {
      MutexLock hold(box->lock);
      if (!box->done) {
        box->done = true;
        box->answer = DismissedAnswer(box->buttons);
      }
      dialog = box->dialog;
      box->dialog = nullptr;
    }
    box->answered.NotifyAll();
    if (dialog != nullptr) {
      g_signal_handlers_disconnect_by_data(dialog, box.get());
      gtk_widget_destroy(dialog);
    }
  }
  pageExists_ = false;
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = layout_ = page_ = bar_ = label_ = zip_ = nullptr;
  // Let the destruction reach the server; bounded, as the web view may keep
  // timers of its own going.
  for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  hasUiThread_ = false;
}

bool GtkRuntime::Inspect(GtkWindowInspection* out) {
  return RunAndWait([this, out] {
    if (window_ == nullptr) return;
    out->title = gtk_window_get_title(GTK_WINDOW(window_));
    out->resizable = gtk_window_get_resizable(GTK_WINDOW(window_));
    {
      MutexLock hold(modelLock_);
      out->keepAbove = model_.onTop;
    }
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    if (gdkWindow != nullptr) {
      gdk_window_get_origin(gdkWindow, &out->client.x, &out->client.y);
      out->client.width = gdk_window_get_width(gdkWindow);
      out->client.height = gdk_window_get_height(gdkWindow);
    }
    auto place = [this](GtkWidget* widget, GtkRect* rect, bool* visible) {
      GtkAllocation a;
      gtk_widget_get_allocation(widget, &a);
      int x = 0, y = 0;
      gtk_widget_translate_coordinates(widget, window_, 0, 0, &x, &y);
      *rect = {x, y, a.width, a.height};
      *visible = gtk_widget_get_visible(widget);
    };
    place(page_, &out->page, &out->pageVisible);
    place(bar_, &out->bar, &out->barVisible);
    place(label_, &out->label, &out->labelVisible);
    place(zip_, &out->zip, &out->zipVisible);
    out->labelText = gtk_label_get_text(GTK_LABEL(label_));
    out->barFraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar_));
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(page_));
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(page_));
    out->pageUri = uri != nullptr ? uri : "";
    out->pageTitle = title != nullptr ? title : "";
    out->contextMenusOpen = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      GtkWidget* top = GTK_WIDGET(item->data);
      if (!gtk_widget_get_mapped(top)) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
      if (child != nullptr && GTK_IS_MENU(child)) ++out->contextMenusOpen;
    }
    g_list_free(toplevels);
    out->contextMenuHooked = hooked_;
  });
}

}  // namespace

std::unique_ptr<Runtime> CreateGtkRuntime() {
  // A display that cannot be opened gives no runtime, so that the caller can
  // fall back to the terminal instead of failing at Run.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkRuntime>();
}

bool InspectGtkRuntime(Runtime& runtime, GtkWindowInspection* out) {
  auto* gtk = dynamic_cast<GtkRuntime*>(&runtime);
  return gtk != nullptr && gtk->Inspect(out);
}

}  // namespace platform::ui
