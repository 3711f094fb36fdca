// Installing the unpacked files: all of them or none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/fs.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/test_util.h"
#include "updater/app.h"
#include "updater/install.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(e.path(), root).string();
    tree[name] = e.is_directory() ? "<folder>" : testing_support::ReadFile(e.path().string());
  }
  return tree;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    upd::AttachRuntime(&ui_);
    run_ = tmp_.Folder("run");
    unpacked_ = tmp_.Folder("unpacked");
    for (int i = 0; i < 5; ++i) {
      std::string name = "file" + std::to_string(i);
      testing_support::WriteFile(unpacked_ + "/" + name, "new " + name);
      // every other file is new to the folder
      if (i % 2 == 0) testing_support::WriteFile(run_ + "/" + name, "old " + name);
    }
    testing_support::WriteFile(tmp_.Folder("unpacked/sub") + "/inner", "not installed");
    testing_support::WriteFile(run_ + "/own.ini", "kept");
  }
  void TearDown() override { upd::AttachRuntime(nullptr); }

  testing_support::FakeRuntime ui_;
  testing_support::TempDir tmp_;
  std::string run_;
  std::string unpacked_;
};

TEST_F(Install, ReplacesAndAddsTopLevelFilesOnly) {
  Tree expected = Snapshot(run_);
  for (int i = 0; i < 5; ++i) {
    std::string name = "file" + std::to_string(i);
    expected[name] = "new " + name;
  }
  fs::permissions(run_ + "/file0", fs::perms::owner_all | fs::perms::group_read);
  std::string folder = unpacked_;  // without its separator
  EXPECT_TRUE(upd::InstallUpdate(folder, run_));
  EXPECT_EQ(folder, unpacked_ + "/");
  EXPECT_EQ(Snapshot(run_), expected);
  // the program stays executable
  EXPECT_EQ(fs::status(run_ + "/file0").permissions(),
            fs::perms::owner_all | fs::perms::group_read);
}

TEST_F(Install, AFailureAtAnyFilePutsEveryFileBack) {
  // the order in which the files will be installed
  std::vector<std::string> order = platform::ListFiles(unpacked_);
  ASSERT_EQ(order.size(), 5u);
  for (size_t k = 0; k < order.size(); ++k) {
    SCOPED_TRACE("failing at " + order[k] + ", position " + std::to_string(k));
    // A non-empty folder where the original is set aside (or, for a file new
    // to the folder, where it goes) cannot be renamed over.
    bool hasOriginal = fs::exists(run_ + "/" + order[k]);
    std::string blocker = hasOriginal ? run_ + "/." + order[k] + ".update-old"
                                      : run_ + "/." + order[k] + ".update-new";
    fs::create_directories(blocker);
    testing_support::WriteFile(blocker + "/x", "x");
    Tree before = Snapshot(run_);
    std::string folder = unpacked_;
    EXPECT_FALSE(upd::InstallUpdate(folder, run_));
    EXPECT_EQ(Snapshot(run_), before);
    fs::remove_all(blocker);
  }
}

TEST_F(Install, AFolderWhereAFileGoesIsNotReplaced) {
  fs::create_directories(run_ + "/file3/data");
  Tree before = Snapshot(run_);
  std::string folder = unpacked_;
  EXPECT_FALSE(upd::InstallUpdate(folder, run_));
  EXPECT_EQ(Snapshot(run_), before);
}

}  // namespace
