// Installing the downloaded package and telling the user how it went.
#pragma once

#include <string>

#include "updater/state.h"

namespace upd {

inline constexpr char kDownloadDoneText[] = "下载完成";
inline constexpr char kInstalledMessage[] = "恭喜您,程序更新完成,请关闭更新程序!";
inline constexpr char kInstallFailedText[] = "更新失败";
inline constexpr char kInstallFailedMessage[] = "程序更新失败，原有文件已恢复，请稍后再试！";

// The package has downloaded complete: unpacks it into the run directory's
// "temp" folder, installs its top-level files, removes the folder and the
// package and shows the outcome. Runs inside the event callback.
void CompleteUpdate(UpdaterState& state);

// Installs the regular files directly in `folder` into `runDirectory` as one
// transaction: each is copied to a temporary sibling of its target and
// renamed over it, the originals are kept aside until every file is in place
// and put back if any step fails. Appends the separator to `folder` when it
// lacks one. True when every file was installed; on false the run directory
// holds what it held before.
bool InstallUpdate(std::string& folder, const std::string& runDirectory);

// The download ended incomplete or could not start: says so in the label;
// closing is no longer questioned.
void ReportDownloadFailed(UpdaterState& state);

}  // namespace upd
