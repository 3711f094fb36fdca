// The install on Windows, where a file that another program holds (open
// without delete sharing, or a running program's executable) cannot be
// replaced: a short hold is waited out, a long one fails the install with the
// folder exactly as it was and a message that names the file. A copy of this
// program, started with "--sleep MS" or "--hold-folder DIR EVENT", is the
// other program.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/win32/wide.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/tree_snapshot.h"
#include "updater/app.h"
#include "updater/install.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Tree;

// How long a short hold lasts: well inside the install's wait for a held file.
constexpr DWORD kShortHoldMs = 400;
// Longer than any wait of the install.
constexpr DWORD kLongHoldMs = 60000;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Another program's hold on a file: an open handle without delete sharing,
// or the file running as a program. Let go after `releaseMs`, or when the
// object ends.
class Hold {
 public:
  enum Kind { kOpen, kRunning };
  Hold(Kind kind, const std::string& path, DWORD releaseMs) {
    std::wstring wide = platform::win32::LongPath(path);
    if (kind == kOpen) {
      file_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
      if (file_ == INVALID_HANDLE_VALUE) return;
      if (releaseMs != kLongHoldMs) {
        release_ = std::thread([this, releaseMs] {
          Sleep(releaseMs);
          CloseHandle(file_);
        });
      }
    } else {
      std::wstring command =
          L"\"" + platform::win32::Widen(path) + L"\" --sleep " + std::to_wstring(releaseMs);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process_))
        return;
    }
    holding_ = true;
  }
  ~Hold() {
    if (release_.joinable()) {
      release_.join();
    } else if (file_ != INVALID_HANDLE_VALUE) {
      CloseHandle(file_);
    }
    if (process_.hProcess != nullptr) {
      TerminateProcess(process_.hProcess, 0);
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool holding() const { return holding_; }

 private:
  bool holding_ = false;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::thread release_;
  PROCESS_INFORMATION process_{};
};

class InstallInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    upd::AttachRuntime(&ui_);
    std::random_device random;
    root_ = fs::temp_directory_path().string();
    if (!platform::IsPathSeparator(root_.back())) root_ += '\\';
    root_ += "install_in_use_" + std::to_string(random()) + std::to_string(random());
    run_ = root_ + "\\run";
    unpacked_ = run_ + "\\temp\\package";
    fs::create_directories(run_);
    // The old program is this one, so that it can run; the new one is text.
    fs::copy_file(platform::ExecutablePath(), run_ + "\\app.exe");
    for (const char* name : {"a.dll", "readme.txt"}) {
      WriteFile(run_ + "\\" + name, std::string("old ") + name);
    }
    WriteFile(run_ + "\\own.ini", "kept");
    old_ = testing_support::SnapshotTree(run_);
    before_ = Snapshot();
    Unpack();
  }
  // A fresh work folder with the unpacked package, as the update makes it.
  void Unpack() {
    fs::remove_all(run_ + "\\temp");
    fs::create_directories(unpacked_);
    for (const char* name : kPackage)
      WriteFile(unpacked_ + "\\" + name, std::string("new ") + name);
  }
  // The run directory back as it was before any install, and unpacked.
  void Reset() {
    fs::remove_all(run_);
    fs::create_directories(run_);
    for (const auto& [name, bytes] : old_) WriteFile(run_ + "\\" + name, bytes);
    Unpack();
  }
  void TearDown() override {
    upd::AttachRuntime(nullptr);
    platform::Status removed = platform::DeleteTree(root_);
    EXPECT_TRUE(removed.ok()) << removed.ToString();
  }

  // The whole run directory; a program by its size and a hash, so that a
  // failure stays readable.
  Tree Snapshot() {
    Tree tree = testing_support::SnapshotTree(run_);
    for (auto& [name, bytes] : tree) {
      if (bytes.size() > 64) {
        bytes = std::to_string(bytes.size()) + " bytes, hash " +
                std::to_string(std::hash<std::string>{}(bytes));
      }
    }
    return tree;
  }
  // The run directory without the work folder.
  Tree Installed() {
    Tree tree = Snapshot();
    for (auto it = tree.begin(); it != tree.end();) {
      it = it->first.rfind("temp", 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  static constexpr const char* kPackage[] = {"a.dll", "app.exe", "readme.txt", "added.txt"};
  testing_support::FakeRuntime ui_;
  Tree old_;     // the run directory before the install
  Tree before_;  // the same as Snapshot() gives it
  std::string root_;
  std::string run_;
  std::string unpacked_;
};

TEST_F(InstallInUse, AShortHoldIsWaitedOutALongOneFailsWithTheFolderAsItWas) {
  struct Case {
    const char* label;
    Hold::Kind kind;
    DWORD holdMs;
  };
  const Case cases[] = {
      {"open, let go soon", Hold::kOpen, kShortHoldMs},
      {"running, ends soon", Hold::kRunning, kShortHoldMs},
      {"open throughout", Hold::kOpen, kLongHoldMs},
      {"running throughout", Hold::kRunning, kLongHoldMs},
  };
  const std::string program = run_ + "\\app.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    upd::InstallResult result;
    {
      Hold hold(c.kind, program, c.holdMs);
      ASSERT_TRUE(hold.holding()) << GetLastError();
      result = upd::InstallUpdate(run_);
    }
    EXPECT_FALSE(fs::exists(run_ + "\\" + upd::kJournalFile));
    if (c.holdMs == kShortHoldMs) {
      EXPECT_EQ(result.outcome, upd::InstallOutcome::kInstalled) << result.why.ToString();
      Tree expected = before_;
      for (const char* name : kPackage) expected[name] = std::string("new ") + name;
      EXPECT_EQ(Installed(), expected);
    } else {
      EXPECT_EQ(result.outcome, upd::InstallOutcome::kRestored);
      EXPECT_EQ(Installed(), before_);
      std::string message = upd::FailureMessage(result);
      EXPECT_EQ(message.rfind(std::string(upd::kInstallFailedMessage) + "\n", 0), 0u) << message;
      EXPECT_NE(message.find(program + ": in use by another program"), std::string::npos)
          << message;
    }
  }
}

// Where the file system keeps no hard links, the install keeps a copy of each
// file it replaces: whole, on the disk, made while the application has the
// file open, and never over anything already at its name.
TEST_F(InstallInUse, TheCopyOfAReplacedFileIsWholeAndNeverMadeOverAnything) {
  platform::FolderTree tree;
  ASSERT_TRUE(platform::OpenFolderTree(run_, tree).ok());
  ASSERT_TRUE(platform::CreateFolderBelow(tree, "temp/old").ok());
  {
    Hold hold(Hold::kOpen, run_ + "\\app.exe", kLongHoldMs);
    ASSERT_TRUE(hold.holding());
    platform::Status copied = platform::CopyFileBelow(tree, "app.exe", "temp/old/app.exe");
    EXPECT_TRUE(copied.ok()) << copied.ToString();
  }
  EXPECT_TRUE(testing_support::ReadFile(run_ + "\\temp\\old\\app.exe") == old_.at("app.exe"));
  WriteFile(run_ + "\\temp\\old\\a.dll", "already there");
  EXPECT_FALSE(platform::CopyFileBelow(tree, "a.dll", "temp/old/a.dll").ok());
  EXPECT_EQ(testing_support::ReadFile(run_ + "\\temp\\old\\a.dll"), "already there");
  EXPECT_FALSE(platform::CopyFileBelow(tree, "absent", "temp/old/absent").ok());
  EXPECT_FALSE(fs::exists(run_ + "\\temp\\old\\absent"));
  platform::CloseFolderTree(tree);
}

std::string Hex(const std::string& text) {
  std::string out;
  char buffer[3];
  for (unsigned char c : text) {
    snprintf(buffer, sizeof buffer, "%02x", c);
    out += buffer;
  }
  return out;
}

// What an install cut short after its renames leaves: app.exe replaced (its
// old content under temp\old), added.txt added, and the journal.
TEST_F(InstallInUse, TheStartUpRollBackWaitsOutAShortHoldAndKeepsTheJournalForALongOne) {
  const Tree& before = before_;
  auto interrupt = [&] {
    Unpack();
    fs::create_directories(run_ + "\\temp\\old");
    fs::create_hard_link(run_ + "\\app.exe", run_ + "\\temp\\old\\app.exe");
    fs::remove(unpacked_ + "\\app.exe");
    fs::remove(unpacked_ + "\\added.txt");
    fs::remove(run_ + "\\app.exe");
    WriteFile(run_ + "\\app.exe", "new app.exe");
    WriteFile(run_ + "\\added.txt", "new added.txt");
    WriteFile(run_ + "\\temp\\journal", "updater install journal 1\n" + Hex("app.exe") + " 1\n" +
                                            Hex("added.txt") + " 0\nend\n");
  };

  interrupt();
  {
    // Both names the roll-back changes are held for a moment.
    Hold program(Hold::kOpen, run_ + "\\app.exe", kShortHoldMs);
    Hold added(Hold::kOpen, run_ + "\\added.txt", kShortHoldMs);
    ASSERT_TRUE(program.holding() && added.holding());
    upd::FolderCheck check = upd::OpenInstallFolder(run_);
    upd::CloseInstallFolder();
    EXPECT_EQ(check.recovery.outcome, upd::InstallOutcome::kRestored)
        << check.recovery.why.ToString();
  }
  EXPECT_EQ(Snapshot(), before);

  interrupt();
  {
    Hold program(Hold::kOpen, run_ + "\\app.exe", kLongHoldMs);
    ASSERT_TRUE(program.holding());
    upd::FolderCheck check = upd::OpenInstallFolder(run_);
    upd::CloseInstallFolder();
    EXPECT_EQ(check.recovery.outcome, upd::InstallOutcome::kNotRestored);
    EXPECT_EQ(check.recovery.notRestored, std::vector<std::string>{"app.exe"});
    EXPECT_NE(check.recovery.why.ToString().find("in use by another program"), std::string::npos)
        << check.recovery.why.ToString();
    // What the next start needs is still there.
    EXPECT_TRUE(fs::exists(run_ + "\\temp\\journal"));
    EXPECT_TRUE(testing_support::ReadFile(run_ + "\\temp\\old\\app.exe") == old_.at("app.exe"));
  }
  // Let go, the next start finishes the job.
  upd::FolderCheck check = upd::OpenInstallFolder(run_);
  upd::CloseInstallFolder();
  EXPECT_EQ(check.recovery.outcome, upd::InstallOutcome::kRestored)
      << check.recovery.why.ToString();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InstallInUse, AnotherUpdaterHoldingTheFolderKeepsASecondOneOut) {
  std::wstring eventName = L"Local\\install_in_use_test_" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(ready, nullptr);
  std::wstring command = L"\"" + platform::win32::Widen(platform::ExecutablePath()) +
                         L"\" --hold-folder \"" + platform::win32::Widen(run_) + L"\" " + eventName;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION other{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &other));
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  const Tree before = Snapshot();
  upd::FolderCheck check = upd::OpenInstallFolder(run_);
  EXPECT_TRUE(check.busy) << check.why.ToString();
  upd::CloseInstallFolder();
  EXPECT_EQ(Snapshot(), before);

  // Once the other one has ended, however it ended, the folder is free.
  TerminateProcess(other.hProcess, 0);
  WaitForSingleObject(other.hProcess, 10000);
  CloseHandle(other.hProcess);
  CloseHandle(other.hThread);
  CloseHandle(ready);
  check = upd::OpenInstallFolder(run_);
  EXPECT_FALSE(check.busy) << check.why.ToString();
  EXPECT_TRUE(check.why.ok()) << check.why.ToString();
  upd::CloseInstallFolder();
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetProgramArguments(argc, argv);
  std::vector<std::string> args = platform::ProgramArguments();
  if (args.size() == 2 && args[0] == "--sleep") {
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  if (args.size() == 3 && args[0] == "--hold-folder") {
    testing_support::FakeRuntime ui;
    upd::AttachRuntime(&ui);
    upd::FolderCheck check = upd::OpenInstallFolder(args[1]);
    if (check.busy || !check.why.ok()) return 1;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, platform::win32::Widen(args[2]).c_str());
    if (ready == nullptr) return 1;
    SetEvent(ready);
    Sleep(kLongHoldMs);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
