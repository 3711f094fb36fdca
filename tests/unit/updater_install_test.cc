// Installing the unpacked files: all of them or none, never a name without
// its old or its new content, and one updater at a time in a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/fake_runtime.h"
#include "tests/support/test_util.h"
#include "updater/app.h"
#include "updater/install.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::Tree;
using testing_support::WriteFile;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    upd::AttachRuntime(&ui_);
    run_ = tmp_.Folder("run");
    unpacked_ = tmp_.Folder("run/temp/package");
    for (int i = 0; i < 5; ++i) {
      std::string name = "file" + std::to_string(i);
      WriteFile(unpacked_ + "/" + name, "new " + name);
      // every other file is new to the folder
      if (i % 2 == 0) WriteFile(run_ + "/" + name, "old " + name);
    }
    WriteFile(tmp_.Folder("run/temp/package/sub") + "/inner", "not installed");
    WriteFile(run_ + "/own.ini", "kept");
  }
  void TearDown() override { upd::AttachRuntime(nullptr); }

  // The run directory without the work folder.
  Tree Installed() {
    Tree tree = testing_support::SnapshotTree(run_);
    for (auto it = tree.begin(); it != tree.end();) {
      it = it->first.rfind("temp", 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  testing_support::FakeRuntime ui_;
  testing_support::TempDir tmp_;
  std::string run_;
  std::string unpacked_;
};

TEST_F(Install, ReplacesAndAddsTopLevelFilesKeepingOwnerAndMode) {
  Tree expected = Installed();
  for (int i = 0; i < 5; ++i) {
    std::string name = "file" + std::to_string(i);
    expected[name] = "new " + name;
  }
  // the longest name a file system takes
  std::string longName(254, 'n');
  WriteFile(unpacked_ + "/" + longName, "long");
  expected[longName] = "long";
  // a link planted at a name the package brings: replaced as a name, never
  // written through
  std::string outside = tmp_.File("outside");
  WriteFile(outside, "outside");
  fs::create_symlink(outside, run_ + "/planted");
  WriteFile(unpacked_ + "/planted", "new planted");
  expected["planted"] = "new planted";

  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((run_ + "/file0").c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(chmod((run_ + "/file0").c_str(), 04750), 0);

  upd::InstallResult result = upd::InstallUpdate(run_);
  EXPECT_EQ(result.outcome, upd::InstallOutcome::kInstalled) << result.why.ToString();
  EXPECT_EQ(Installed(), expected);
  EXPECT_EQ(ReadFile(outside), "outside");
  EXPECT_FALSE(fs::exists(run_ + "/" + upd::kJournalFile));
  struct stat st {};
  ASSERT_EQ(lstat((run_ + "/file0").c_str(), &st), 0);
  // the program stays executable, set-id bit included, and its owner's
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(Install, AFolderWhereAFileGoesFailsWithItsPathAndChangesNothing) {
  fs::create_directories(run_ + "/file3/data");
  Tree before = Installed();
  upd::InstallResult result = upd::InstallUpdate(run_);
  EXPECT_EQ(result.outcome, upd::InstallOutcome::kRestored);
  EXPECT_EQ(Installed(), before);
  std::string message = upd::FailureMessage(result);
  EXPECT_EQ(message.rfind(std::string(upd::kInstallFailedMessage) + "\n", 0), 0u) << message;
  EXPECT_NE(message.find(run_ + "/file3"), std::string::npos) << message;
}

TEST_F(Install, APackageWithOnlyFoldersInstallsNothingAndSaysSo) {
  for (int i = 0; i < 5; ++i) fs::remove(unpacked_ + "/file" + std::to_string(i));
  Tree before = Installed();
  upd::InstallResult result = upd::InstallUpdate(run_);
  EXPECT_EQ(result.outcome, upd::InstallOutcome::kNothingToInstall);
  EXPECT_EQ(upd::FailureMessage(result), upd::kNothingToInstallMessage);
  EXPECT_EQ(Installed(), before);
}

// What an install cut short leaves: the journal, second names of the
// replaced files, and the package's files that were not renamed yet.
TEST_F(Install, TheNextStartUndoesAnInterruptedInstallFromItsJournal) {
  struct Case {
    const char* label;
    std::string journal;
  };
  auto hex = [](const std::string& s) {
    std::string out;
    char buffer[3];
    for (unsigned char c : s) {
      snprintf(buffer, sizeof buffer, "%02x", c);
      out += buffer;
    }
    return out;
  };
  // file0 replaced (its second name holds the old content), file1 added,
  // file2 and file3 not renamed yet; a name with a line break in it too
  std::string odd = "odd\nname";
  std::string complete = "updater install journal 1\n" + hex("file0") + " 1\n" + hex("file1") +
                         " 0\n" + hex("file2") + " 1\n" + hex("file3") + " 0\n" + hex(odd) +
                         " 1\nend\n";
  for (const Case& c :
       {Case{"complete", complete}, Case{"cut short", complete.substr(0, complete.size() - 4)}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(run_);
    WriteFile(tmp_.Folder("run/temp/package") + "/file2", "new file2");
    WriteFile(run_ + "/temp/package/file3", "new file3");
    WriteFile(run_ + "/own.ini", "kept");
    WriteFile(run_ + "/file2", "old file2");
    WriteFile(run_ + "/" + odd, "old odd");
    WriteFile(run_ + "/file0", "old file0");
    Tree before = Installed();
    fs::create_directories(run_ + "/temp/old");
    for (const std::string& name : {std::string("file0"), std::string("file2"), odd}) {
      fs::create_hard_link(run_ + "/" + name, run_ + "/temp/old/" + name);
    }
    fs::remove(run_ + "/file0");  // replaced: the new content under the name
    WriteFile(run_ + "/file0", "new file0");
    WriteFile(run_ + "/file1", "new file1");
    bool cut = c.journal != complete;
    WriteFile(run_ + "/temp/journal", c.journal);

    const upd::FolderCheck& check = upd::OpenInstallFolder(run_);
    EXPECT_FALSE(check.busy);
    EXPECT_NE(check.recovery.outcome, upd::InstallOutcome::kNotRestored)
        << check.recovery.why.ToString();
    EXPECT_TRUE(upd::InstallFolderReady());
    upd::CloseInstallFolder();
    // A journal cut short was being written: no name had been touched yet,
    // so whatever the names hold is theirs.
    Tree expected = before;
    if (cut) {
      expected["file0"] = "new file0";
      expected["file1"] = "new file1";
    }
    EXPECT_EQ(testing_support::SnapshotTree(run_), expected);
  }
}

TEST_F(Install, ASecondUpdaterFindsTheFolderBusyAndTouchesNothing) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    upd::OpenInstallFolder(run_);
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // the holder's work in progress
  WriteFile(run_ + "/temp/journal", "updater install journal 1\n");
  Tree before = testing_support::SnapshotTree(run_);
  const upd::FolderCheck& check = upd::OpenInstallFolder(run_);
  EXPECT_TRUE(check.busy);
  EXPECT_FALSE(upd::InstallFolderReady());
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].text, upd::kFolderBusyMessage);
  EXPECT_EQ(ui_.exitCode, 1);
  upd::CloseInstallFolder();
  EXPECT_EQ(testing_support::SnapshotTree(run_), before);

  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // free again once the holder has ended
  EXPECT_FALSE(upd::OpenInstallFolder(run_).busy);
  upd::CloseInstallFolder();
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
