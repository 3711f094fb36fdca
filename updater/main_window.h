// The main window's handlers: creation, page loaded, close question.
#pragma once

namespace upd {

inline constexpr char kWindowTitle[] = "自动在线更新程序 V1.0";
// The label's text from the start until the download reports.
inline constexpr char kStartLabel[] = "已检测到新版本，正在更新中……";
inline constexpr char kRefusalText[] = "此程序为更新程序，不可直接运行！";
inline constexpr char kCloseQuestion[] =
    "正在下载数据，确定不需要更新吗？如确定要关闭，请手动删除未下载完成的更新包。";
inline constexpr char kCloseCaption[] = "是否取消";

// Runs while the window is created: visual styles, the page's context-menu
// hook, the navigation sound silenced, then the command line.
void OnMainWindowCreate();

// The page has loaded: the navigation sound is restored.
void OnPageLoaded();

// The user asks to close. While the package downloads the user is asked
// first; answering No keeps the window (on top again) and the download.
bool OnCloseQuery();

}  // namespace upd
