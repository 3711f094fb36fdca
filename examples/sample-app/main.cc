// A small application that keeps the updater in its own folder and starts it
// the way every application does: with "PACKAGE,PAGE,WINDOW" as its one
// argument, WINDOW being this application's main window id in decimal.
//
// Files in the application's folder:
//   version.txt  the version shown (what an update replaces);
//   update.txt   the package address on its first line, the page address on
//                its second (the place the application's maker publishes
//                updates).
// The Update button starts ./updater; the updater then ends this program,
// updates its folder and reports.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string AppFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

std::string ReadFirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

struct App {
  std::string folder;
  GtkWidget* window = nullptr;
  GtkWidget* status = nullptr;
};

void ShowStatus(App* app, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(app->status), text.c_str());
}

void OnUpdate(GtkButton*, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::ifstream source(app->folder + "/update.txt");
  std::string package = ReadFirstLine(source);
  std::string page = ReadFirstLine(source);
  if (package.empty()) {
    ShowStatus(app, "没有更新地址（update.txt）");
    return;
  }
  GdkWindow* gdkWindow = gtk_widget_get_window(app->window);
  unsigned long xid = gdkWindow != nullptr ? GDK_WINDOW_XID(gdkWindow) : 0;
  std::string argument = package + "," + page + "," + std::to_string(xid);
  std::string updater = app->folder + "/updater";
  gchar* argv[] = {updater.data(), argument.data(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(app->folder.c_str(), argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     &error)) {
    ShowStatus(app, std::string("无法启动更新程序：") + error->message);
    g_error_free(error);
    return;
  }
  ShowStatus(app, "正在更新……");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  App app;
  app.folder = AppFolder();
  std::ifstream versionFile(app.folder + "/version.txt");
  std::string version = ReadFirstLine(versionFile);
  if (version.empty()) version = "?";

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string title = "示例程序 " + version;
  gtk_window_set_title(GTK_WINDOW(app.window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(app.window), 320, 160);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  std::string versionText = "版本 " + version;
  GtkWidget* versionLabel = gtk_label_new(versionText.c_str());
  gtk_widget_set_name(versionLabel, "version");
  GtkWidget* button = gtk_button_new_with_mnemonic("_Update");
  app.status = gtk_label_new("");
  g_signal_connect(button, "clicked", G_CALLBACK(OnUpdate), &app);
  gtk_box_pack_start(GTK_BOX(box), versionLabel, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), app.status, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(app.window), box);
  gtk_widget_show_all(app.window);
  gtk_widget_grab_focus(button);
  gtk_main();
  return 0;
}
