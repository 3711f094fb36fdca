#include "updater/install.h"

#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "unzip/zip.h"
#include "updater/app.h"
#include "updater/engine_port.h"
#include "updater/progress.h"

namespace upd {

namespace {

constexpr char kSeparator = platform::kPathSeparator;

// One top-level file of the package on its way into the run directory.
struct Placement {
  std::string source;  // the unpacked file
  std::string target;  // the file it replaces or adds
  std::string fresh;   // temporary sibling holding the new bytes
  std::string aside;   // where the original waits until every file is in place
  bool freshWritten = false;
  bool originalAside = false;
  bool placed = false;
};

std::string Sibling(const std::string& runDirectory, const std::string& name, const char* suffix) {
  // Hidden names beside the target keep every rename within one file system.
  return runDirectory + kSeparator + "." + name + suffix;
}

void RollBack(std::vector<Placement>& placements) {
  for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
    if (it->placed && !it->originalAside) platform::DeleteFile(it->target);
    if (it->originalAside) platform::RenameReplace(it->aside, it->target);
    if (it->freshWritten && !it->placed) platform::DeleteFile(it->fresh);
  }
}

void ShowOutcome(UpdaterState& state, bool installed) {
  platform::ui::Runtime& ui = Ui();
  if (!installed) ui.SetText(platform::ui::Control::Label, kInstallFailedText);
  state.downloading = 0;
  ui.SetAlwaysOnTop(false);
  if (installed) {
    ui.MessageBox(kInstalledMessage, "", platform::ui::Buttons::Ok, platform::ui::Icon::None);
  } else {
    ui.MessageBox(kInstallFailedMessage, "", platform::ui::Buttons::Ok, platform::ui::Icon::Error);
  }
  UpdateEnded(installed ? 0 : 1);
}

}  // namespace

bool InstallUpdate(std::string& folder, const std::string& runDirectory) {
  Ui().ProcessPendingEvents();
  if (folder.empty() || folder.back() != kSeparator) folder += kSeparator;

  std::vector<Placement> placements;
  for (const std::string& name : platform::ListFiles(folder)) {
    Placement p;
    p.source = folder + name;
    p.target = runDirectory + kSeparator + name;
    p.fresh = Sibling(runDirectory, name, ".update-new");
    p.aside = Sibling(runDirectory, name, ".update-old");
    placements.push_back(std::move(p));
  }

  // Every new file is complete on disk before the first original is touched.
  // A replaced file keeps its permissions: the archive knows nothing of the
  // execute bit of the application's program.
  for (Placement& p : placements) {
    p.freshWritten = true;  // a failed copy may leave a partial file
    if (platform::DirectoryExists(p.target) || !platform::CopyFile(p.source, p.fresh) ||
        (platform::FileExists(p.target) && !platform::CopyPermissions(p.target, p.fresh))) {
      RollBack(placements);
      return false;
    }
  }
  for (Placement& p : placements) {
    if (platform::PathExists(p.target)) {
      if (!platform::RenameReplace(p.target, p.aside)) {
        RollBack(placements);
        return false;
      }
      p.originalAside = true;
    }
    if (!platform::RenameReplace(p.fresh, p.target)) {
      RollBack(placements);
      return false;
    }
    p.placed = true;
  }
  for (Placement& p : placements) {
    if (p.originalAside) platform::DeleteFile(p.aside);
  }
  return true;
}

void CompleteUpdate(UpdaterState& state) {
  platform::ui::Runtime& ui = Ui();
  ui.SetText(platform::ui::Control::Label, kDownloadDoneText);
  std::string package = Engine().LocalPath(*state.download);
  const std::string runDirectory = state.runDirectory;
  const std::string tempPath = runDirectory + kSeparator + "temp";
  const std::string tempFolder = tempPath + kSeparator;

  state.installing = true;
  // The exit routine marks the end before it looks at `installing`: either it
  // waits for this install, or the install sees the mark and touches nothing.
  if (ProgramEnding()) {
    state.installing = false;
    return;
  }
  // Files left by an earlier, interrupted run are no part of this package.
  platform::DeleteTree(tempPath);
  bool installed = zip::ExtractAll(package, tempFolder) == 1;
  if (installed) {
    std::string folder = tempFolder;
    installed = InstallUpdate(folder, runDirectory);
  }
  platform::DeleteTree(tempPath);
  platform::DeleteFile(state.packagePath);
  state.installing = false;
  ShowOutcome(state, installed);
}

void ReportDownloadFailed(UpdaterState& state) {
  Ui().SetText(platform::ui::Control::Label, kDownloadFailedText);
  state.downloading = 0;
  UpdateEnded(1);
}

}  // namespace upd
