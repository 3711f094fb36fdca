#include "updater/install.h"

#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "unzip/zip.h"
#include "updater/app.h"
#include "updater/engine_port.h"
#include "updater/progress.h"

namespace upd {

namespace {

constexpr char kSeparator = platform::kPathSeparator;
constexpr char kJournalHeader[] = "updater install journal 1";
constexpr char kJournalEnd[] = "end";

// One top-level file of the package on its way into the run directory.
struct Entry {
  std::string name;
  bool hadOriginal = false;  // the name held a file (or link), kept under kAsideFolder
};

std::string Below(const char* folder, const std::string& name) {
  return std::string(folder) + "/" + name;
}

// Names may hold any byte but "/" and NUL, a line break included: the journal
// keeps them in hex.
std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool FromHex(const std::string& hex, std::string& out) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = value(hex[i]);
    int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::string JournalText(const std::vector<Entry>& entries) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const Entry& e : entries) text += Hex(e.name) + (e.hadOriginal ? " 1\n" : " 0\n");
  return text + kJournalEnd + "\n";
}

// False for a journal that was cut short while it was written: no name had
// been touched yet then.
bool ParseJournal(const std::string& text, std::vector<Entry>& entries) {
  entries.clear();
  size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (header) {
      if (line != kJournalHeader) return false;
      header = false;
      continue;
    }
    if (line == kJournalEnd) return at == text.size();
    size_t blank = line.find(' ');
    Entry e;
    if (blank == std::string::npos || !FromHex(line.substr(0, blank), e.name)) return false;
    std::string flag = line.substr(blank + 1);
    if (flag != "0" && flag != "1") return false;
    e.hadOriginal = flag == "1";
    entries.push_back(std::move(e));
  }
  return false;
}

InstallResult Failed(platform::Status why) {
  InstallResult result;
  result.outcome = InstallOutcome::kRestored;
  result.why = std::move(why);
  return result;
}

// Puts back the original of every entry: a replaced file gets its second name
// back (one rename, so the name never goes missing), a file that the install
// added is removed. `knownRenamed` tells how many entries were renamed; -1
// when that is not known (at start-up), in which case an added file counts as
// renamed once it has left the unpack folder. Safe to repeat.
void RollBack(const platform::FolderTree& run, const std::vector<Entry>& entries, int knownRenamed,
              InstallResult& result) {
  size_t count = knownRenamed < 0 ? entries.size() : static_cast<size_t>(knownRenamed);
  for (size_t i = count; i-- > 0;) {
    const Entry& e = entries[i];
    platform::Status undone;
    if (e.hadOriginal) {
      undone = platform::RenameBelow(run, Below(kAsideFolder, e.name), e.name);
      // Gone already: an earlier roll-back put it back.
      if (platform::NotFound(undone) &&
          platform::KindBelow(run, Below(kAsideFolder, e.name)) == platform::EntryKind::kNone &&
          platform::KindBelow(run, e.name) != platform::EntryKind::kNone) {
        undone = platform::Status{};
      }
    } else {
      bool renamed = knownRenamed >= 0 || platform::KindBelow(run, Below(kUnpackFolder, e.name)) ==
                                              platform::EntryKind::kNone;
      if (renamed && platform::KindBelow(run, e.name) != platform::EntryKind::kNone) {
        undone = platform::RemoveFileBelow(run, e.name);
      }
    }
    if (!undone.ok()) {
      result.notRestored.push_back(e.name);
      if (result.why.ok()) result.why = undone;
    }
  }
  platform::Status synced = platform::SyncBelow(run, "");
  if (!synced.ok() && result.notRestored.empty()) {
    // Put back, but perhaps not for good: keep the journal for the next start.
    for (const Entry& e : entries) result.notRestored.push_back(e.name);
    if (result.why.ok()) result.why = synced;
  }
  if (result.notRestored.empty()) {
    result.outcome = InstallOutcome::kRestored;
    platform::RemoveFileBelow(run, kJournalFile);
  } else {
    result.outcome = InstallOutcome::kNotRestored;
  }
}

// Gives the new file what it replaces: owner, group and permission bits (the
// archive knows nothing of the execute bit of the application's program), and
// makes sure its bytes are on the disk before its name is.
platform::Status PrepareEntry(const platform::FolderTree& run, Entry& e) {
  const std::string fresh = Below(kUnpackFolder, e.name);
  platform::EntryKind kind = platform::KindBelow(run, e.name);
  if (kind == platform::EntryKind::kFolder || kind == platform::EntryKind::kOther) {
    return platform::Failure("replace", run.root + kSeparator + e.name,
                             "not a file, cannot be replaced by one");
  }
  e.hadOriginal = kind != platform::EntryKind::kNone;
  if (kind == platform::EntryKind::kFile) {
    platform::Status owner = platform::CopyOwnerBelow(run, e.name, fresh);
    if (!owner.ok()) return owner;
  }
  return platform::SyncBelow(run, fresh);
}

// A second name for the original under kAsideFolder; a copy where the file
// system keeps no hard links (a link itself can only be linked).
platform::Status KeepOriginal(const platform::FolderTree& run, const std::string& name) {
  const std::string aside = Below(kAsideFolder, name);
  platform::Status linked = platform::LinkBelow(run, name, aside);
  if (linked.ok() || platform::KindBelow(run, name) != platform::EntryKind::kFile) return linked;
  platform::Status copied = platform::CopyFileBelow(run, name, aside);
  return copied.ok() ? copied : linked;
}

InstallResult Install(const platform::FolderTree& run) {
  std::vector<std::string> names;
  platform::Status listed = platform::ListFilesBelow(run, kUnpackFolder, names);
  if (!listed.ok()) return Failed(listed);
  if (names.empty()) {
    InstallResult nothing;
    nothing.outcome = InstallOutcome::kNothingToInstall;
    return nothing;
  }
  std::vector<Entry> entries;
  for (std::string& name : names) entries.push_back(Entry{std::move(name), false});

  for (Entry& e : entries) {
    platform::Status prepared = PrepareEntry(run, e);
    if (!prepared.ok()) return Failed(prepared);
  }
  platform::Status step = platform::SyncBelow(run, kUnpackFolder);
  if (step.ok()) step = platform::CreateFolderBelow(run, kAsideFolder);
  for (const Entry& e : entries) {
    if (step.ok() && e.hadOriginal) step = KeepOriginal(run, e.name);
  }
  if (step.ok()) step = platform::SyncBelow(run, kAsideFolder);
  // From the journal's first byte on disk, a start-up finds it and undoes.
  if (step.ok()) step = platform::WriteNewFileBelow(run, kJournalFile, JournalText(entries));
  if (step.ok()) step = platform::SyncBelow(run, kWorkFolder);
  // The work folder's own name in the run directory, before any rename there.
  if (step.ok()) step = platform::SyncBelow(run, "");
  if (!step.ok()) return Failed(step);

  InstallResult result;
  for (size_t i = 0; i < entries.size(); ++i) {
    step = platform::RenameBelow(run, Below(kUnpackFolder, entries[i].name), entries[i].name);
    if (!step.ok()) {
      result.why = step;
      RollBack(run, entries, static_cast<int>(i), result);
      return result;
    }
  }
  // The renames must be on the disk before the journal goes, or a power loss
  // could bring back old names with no journal left to tell.
  step = platform::SyncBelow(run, "");
  if (step.ok()) step = platform::RemoveFileBelow(run, kJournalFile);
  if (!step.ok()) {
    result.why = step;
    RollBack(run, entries, static_cast<int>(entries.size()), result);
    return result;
  }
  platform::SyncBelow(run, kWorkFolder);
  return result;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += "、";
    text += name;
  }
  return text;
}

// The run directory's lock and what the start-up found, for the process.
platform::Mutex folderLock;
FolderCheck folderCheck GUARDED_BY(folderLock);
platform::FolderTree folderTree GUARDED_BY(folderLock);
platform::FolderLock folderHold GUARDED_BY(folderLock);

// Undoes what the journal of an interrupted install names; nothing to do
// without one. A journal cut short while it was written means no name had
// been touched yet.
InstallResult Recover(const platform::FolderTree& run) {
  InstallResult result;
  if (platform::KindBelow(run, kJournalFile) != platform::EntryKind::kFile) return result;
  std::string text;
  platform::Status read = platform::ReadFileBelow(run, kJournalFile, text);
  if (!read.ok()) {
    result.outcome = InstallOutcome::kNotRestored;
    result.why = read;
    return result;
  }
  std::vector<Entry> entries;
  if (!ParseJournal(text, entries)) return result;
  RollBack(run, entries, -1, result);
  return result;
}

void ShowOutcome(UpdaterState& state, const InstallResult& result) {
  platform::ui::Runtime& ui = Ui();
  bool installed = result.outcome == InstallOutcome::kInstalled;
  if (!installed) ui.SetText(platform::ui::Control::Label, kInstallFailedText);
  state.downloading = 0;
  ui.SetAlwaysOnTop(false);
  // A close question still open asks about a download that has ended.
  ui.WithdrawQuestions();
  if (installed) {
    ui.MessageBox(kInstalledMessage, "", platform::ui::Buttons::Ok, platform::ui::Icon::None);
  } else {
    ui.MessageBox(FailureMessage(result), "", platform::ui::Buttons::Ok, platform::ui::Icon::Error);
  }
  UpdateEnded(installed ? 0 : 1);
}

}  // namespace

InstallResult InstallUpdate(const std::string& runDirectory) {
  Ui().ProcessPendingEvents();
  platform::FolderTree run;
  platform::Status opened = platform::OpenFolderTree(runDirectory, run);
  if (!opened.ok()) return Failed(opened);
  InstallResult result = Install(run);
  platform::CloseFolderTree(run);
  return result;
}

std::string FailureMessage(const InstallResult& result) {
  std::string text;
  switch (result.outcome) {
    case InstallOutcome::kInstalled:
      return std::string();
    case InstallOutcome::kRestored:
      text = kInstallFailedMessage;
      break;
    case InstallOutcome::kNotRestored:
      text = kRestoreFailedMessage + JoinNames(result.notRestored);
      break;
    case InstallOutcome::kNothingToInstall:
      text = kNothingToInstallMessage;
      break;
  }
  if (!result.why.ok()) text += "\n" + result.why.ToString();
  return text;
}

void CompleteUpdate(UpdaterState& state) {
  platform::ui::Runtime& ui = Ui();
  ui.SetText(platform::ui::Control::Label, kDownloadDoneText);
  std::string package = Engine().LocalPath(*state.download);
  const std::string runDirectory = state.runDirectory;

  state.installing = true;
  // The exit routine marks the end before it looks at `installing`: either it
  // waits for this install, or the install sees the mark and touches nothing.
  if (ProgramEnding()) {
    state.installing = false;
    return;
  }
  InstallResult result;
  platform::FolderTree run;
  platform::Status step = platform::OpenFolderTree(runDirectory, run);
  // Files left by an earlier run are no part of this package; the start-up
  // has undone any install they belonged to.
  if (step.ok()) step = platform::DeleteTreeBelow(run, kWorkFolder);
  if (step.ok()) step = platform::CreateFolderBelow(run, kWorkFolder);
  if (step.ok()) step = platform::CreateFolderBelow(run, kUnpackFolder);
  if (!step.ok()) {
    result = Failed(step);
  } else if (zip::ExtractAll(package, runDirectory + kSeparator + kWorkFolder + kSeparator +
                                          "package" + kSeparator) != 1) {
    result = Failed(platform::Failure("unpack", package, "not a ZIP archive that unpacks whole"));
  }
  // Unpacked, the package is of no further use. It goes before the install,
  // so that a file of the package that bears its name is never removed.
  platform::DeleteFile(package);
  if (state.packagePath != package) platform::DeleteFile(state.packagePath);
  if (result.why.ok()) result = InstallUpdate(runDirectory);
  if (result.outcome != InstallOutcome::kNotRestored && run.handle >= 0) {
    platform::DeleteTreeBelow(run, kWorkFolder);
  }
  platform::CloseFolderTree(run);
  state.installing = false;
  ShowOutcome(state, result);
}

FolderCheck OpenInstallFolder(const std::string& runDirectory) {
  platform::MutexLock hold(folderLock);
  folderCheck = FolderCheck{};
  folderCheck.opened = true;
  platform::Status step = platform::OpenFolderTree(runDirectory, folderTree);
  if (!step.ok()) {
    folderCheck.why = step;
    return folderCheck;
  }
  // A file system that keeps no locks at all does not stop the update; one
  // that says another updater holds the folder does.
  bool busy = false;
  platform::Status locked = platform::LockFolder(folderTree, folderHold, busy);
  if (!locked.ok() && busy) {
    folderCheck.busy = true;
    folderCheck.why = locked;
    platform::CloseFolderTree(folderTree);
    return folderCheck;
  }
  folderCheck.recovery = Recover(folderTree);
  if (folderCheck.recovery.outcome != InstallOutcome::kNotRestored) {
    platform::DeleteTreeBelow(folderTree, kWorkFolder);
  }
  return folderCheck;
}

void CloseInstallFolder() {
  platform::MutexLock hold(folderLock);
  platform::UnlockFolder(folderHold);
  platform::CloseFolderTree(folderTree);
  folderCheck = FolderCheck{};
}

bool InstallFolderReady() {
  std::string text;
  {
    platform::MutexLock hold(folderLock);
    if (!folderCheck.opened) return true;
    if (folderCheck.busy) {
      text = kFolderBusyMessage;
    } else if (!folderCheck.why.ok()) {
      text = std::string(kInstallFailedMessage) + "\n" + folderCheck.why.ToString();
    } else if (folderCheck.recovery.outcome == InstallOutcome::kNotRestored) {
      text = FailureMessage(folderCheck.recovery);
    } else {
      return true;
    }
  }
  Ui().SetText(platform::ui::Control::Label, kInstallFailedText);
  Ui().MessageBox(text, "", platform::ui::Buttons::Ok, platform::ui::Icon::Error);
  EndProgram(1);
  return false;
}

void ReportDownloadFailed(UpdaterState& state) {
  platform::ui::Runtime& ui = Ui();
  ui.SetText(platform::ui::Control::Label, kDownloadFailedText);
  state.downloading = 0;
  // The label alone does not say why, nor that anything can be done.
  std::string text = kDownloadFailedText;
  if (!state.lastDownloadError.empty()) text += "\n" + state.lastDownloadError;
  ui.SetAlwaysOnTop(false);
  // A close question still open asks about a download that has ended.
  ui.WithdrawQuestions();
  ui.MessageBox(text, "", platform::ui::Buttons::Ok, platform::ui::Icon::Error);
  UpdateEnded(1);
}

}  // namespace upd
