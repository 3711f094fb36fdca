// Installing the downloaded package and telling the user how it went.
//
// The install is crash-safe. The package is unpacked into the work folder
// ("temp" in the run directory); before any name of the run directory changes,
// every new file is on the disk, every file it replaces has a second name in
// the work folder (a hard link, so the old content stays reachable) and a
// journal of the names is on the disk. Each new file then replaces its name
// with one rename, so every name holds its old or its new content at every
// instant. Once every file is in place the journal is removed: that is the
// moment the install counts as done. A journal found at the next start means
// the install was cut short, and it is undone (rolled back) from the second
// names before anything else happens in the folder.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "updater/state.h"

namespace upd {

inline constexpr char kDownloadDoneText[] = "下载完成";
inline constexpr char kInstalledMessage[] = "恭喜您,程序更新完成,请关闭更新程序!";
inline constexpr char kInstallFailedText[] = "更新失败";
inline constexpr char kInstallFailedMessage[] = "程序更新失败，原有文件已恢复，请稍后再试！";
// Followed by the names that could not be put back.
inline constexpr char kRestoreFailedMessage[] =
    "程序更新失败，以下文件未能恢复，下次启动更新程序时将再次恢复：";
inline constexpr char kNothingToInstallMessage[] = "程序更新失败，更新包中没有可安装的文件！";
inline constexpr char kFolderBusyMessage[] = "另一个更新程序正在更新此程序，请稍后再试！";

// The work folder and what it holds, relative to the run directory. Nothing
// of the install ever lives beside the application's own files, so no name of
// a package or an application can clash with it.
inline constexpr char kWorkFolder[] = "temp";
inline constexpr char kUnpackFolder[] = "temp/package";  // the unpacked package
inline constexpr char kAsideFolder[] = "temp/old";       // second names of replaced files
inline constexpr char kJournalFile[] = "temp/journal";

enum class InstallOutcome {
  kInstalled,         // every file is in place
  kRestored,          // nothing was installed: the folder holds what it held before
  kNotRestored,       // failed, and some names could not be put back (see notRestored)
  kNothingToInstall,  // the package holds no top-level file
};

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::kInstalled;
  platform::Status why;                  // the failure that stopped the install
  std::vector<std::string> notRestored;  // names that do not hold their old content
};

// The package has downloaded complete: unpacks it into the work folder,
// installs its top-level files, removes the work folder and the package and
// shows the outcome. Runs inside the event callback.
void CompleteUpdate(UpdaterState& state) REQUIRES(EventLock());

// Installs the regular files directly in the run directory's kUnpackFolder
// into the run directory, all or none, as described above. The caller removes
// the work folder afterwards unless the outcome is kNotRestored: the journal
// and the second names are then what the next start needs to finish the job.
InstallResult InstallUpdate(const std::string& runDirectory);

// The message box text for a failed install: its own text, then the reason
// on a second line.
std::string FailureMessage(const InstallResult& result);

// Start-up, before anything else: takes the run directory's lock (held until
// CloseInstallFolder, so that one updater at a time works in the folder), undoes
// an install that an earlier run left unfinished and removes the work folder.
// A second updater finds the folder busy and touches nothing.
struct FolderCheck {
  bool opened = false;   // OpenInstallFolder has run
  bool busy = false;     // another updater holds the folder
  platform::Status why;  // the lock could not be taken
  InstallResult recovery;
};
FolderCheck OpenInstallFolder(const std::string& runDirectory);
void CloseInstallFolder();

// Before the update starts: true when the folder may be updated; otherwise it
// has shown why (another updater, an earlier install that could not be
// undone) and ended the program. True when OpenInstallFolder never ran.
bool InstallFolderReady();

// The download ended incomplete or could not start: says so in the label;
// closing is no longer questioned.
void ReportDownloadFailed(UpdaterState& state) REQUIRES(EventLock());

}  // namespace upd
