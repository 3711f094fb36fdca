// The built updater, headless, updating a private application folder from
// nginx on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/nginx.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Tree = std::map<std::string, std::string>;

const char kInstalled[] = "恭喜您,程序更新完成,请关闭更新程序!";
const char kInstallFailed[] = "程序更新失败，原有文件已恢复，请稍后再试！";
const char kDownloadFailed[] = "更新包下载失败";

// Every file and folder below `root`, hidden ones included, with contents.
Tree Snapshot(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(e.path(), root).string();
    tree[name] = e.is_directory() ? "<folder>" : ReadFile(e.path().string());
  }
  return tree;
}

// A ZIP of `files` (relative name -> bytes) with an entry for every folder
// before its files, the way archivers write them.
bool MakeZip(const std::string& path, const Tree& files, const std::string& work) {
  std::string src = work + "/zip-src";
  fs::remove_all(src);
  for (const auto& [name, data] : files) {
    fs::create_directories(fs::path(src + "/" + name).parent_path());
    WriteFile(src + "/" + name, data);
  }
  auto run =
      testing_support::RunProgram({"/usr/bin/python3", "-c",
                                   "import os,sys,zipfile\n"
                                   "src,dst=sys.argv[1],sys.argv[2]\n"
                                   "with zipfile.ZipFile(dst,'w',zipfile.ZIP_DEFLATED) as z:\n"
                                   "  for d,_,fs in os.walk(src):\n"
                                   "    r=os.path.relpath(d,src)\n"
                                   "    if r!='.': z.write(d,r)\n"
                                   "    for f in fs:\n"
                                   "      p=os.path.join(d,f); z.write(p,os.path.relpath(p,src))\n",
                                   src, path});
  return run.exitCode == 0;
}

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Folder("root");
    app_ = tmp_.Folder("app");
    fs::copy_file(std::string(TEST_BINARY_DIR) + "/updater", app_ + "/updater");
    WriteFile(app_ + "/app.bin", "old application\n");
    WriteFile(app_ + "/readme.txt", "version 1\n");
    WriteFile(app_ + "/settings.ini", "the user's own settings\n");
    WriteFile(root_ + "/page.html", "<html><body>updating</body></html>\n");
  }

  // The package with new versions of two files, a new file and a sub-folder.
  Tree NewFiles() const {
    return {{"app.bin", testing_support::PatternBytes(300000, 7)},
            {"readme.txt", "version 2\n"},
            {"new.txt", "a file the old version did not have\n"}};
  }
  bool ServePackage(const Tree& files) {
    Tree all = files;
    all["sub/inner.txt"] = "never installed\n";
    return MakeZip(root_ + "/pkg.zip", all, tmp_.path());
  }

  struct Outcome {
    std::optional<int> exitCode;
    std::string output;
  };
  testing_support::ChildProcess Start(const httptest::NginxServer& server,
                                      const std::string& package) {
    std::string argument = server.Url(package) + "," + server.Url("/page.html") + ",0";
    return testing_support::StartChild(
        {app_ + "/updater", argument}, tmp_.File("log"),
        {"UPDATER_UI=terminal", "UPDATER_REGISTRY=" + tmp_.File("registry.sqlite")});
  }
  Outcome Finish(testing_support::ChildProcess& child) {
    Outcome outcome;
    outcome.exitCode = testing_support::WaitChild(child, std::chrono::seconds(60));
    outcome.output = ReadFile(tmp_.File("log"));
    return outcome;
  }
  Outcome RunUpdate(const std::string& package) {
    httptest::NginxServer server(root_);
    EXPECT_TRUE(server.ok()) << server.error();
    auto child = Start(server, package);
    return Finish(child);
  }

  testing_support::TempDir tmp_;
  std::string root_;
  std::string app_;
};

TEST_F(UpdaterEndToEnd, InstallsTheTopLevelFilesAndCleansUp) {
  for (bool leftoverTemp : {false, true}) {
    SCOPED_TRACE(leftoverTemp ? "with a temp folder left from an earlier run" : "fresh");
    Tree files = NewFiles();
    files["app.bin"] += leftoverTemp ? "2" : "1";
    ASSERT_TRUE(ServePackage(files));
    if (leftoverTemp) {
      WriteFile(tmp_.Folder("app/temp") + "/stale.txt", "from an interrupted run\n");
      WriteFile(app_ + "/temp/readme.txt", "an older unpacked version\n");
    }
    Tree expected = Snapshot(app_);
    expected.erase("temp");
    expected.erase("temp/stale.txt");
    expected.erase("temp/readme.txt");
    for (const auto& [name, data] : files) expected[name] = data;

    Outcome run = RunUpdate("/pkg.zip");
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(*run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(kInstalled), std::string::npos) << run.output;
    // replaced and added, the user's file kept, the sub-folder not
    // installed, the temporary folder, the package and every aside gone
    EXPECT_EQ(Snapshot(app_), expected) << run.output;
  }
}

TEST_F(UpdaterEndToEnd, APackageThatIsNoZipLeavesTheFolderAsItWas) {
  WriteFile(root_ + "/pkg.zip", testing_support::PatternBytes(50000, 3));
  Tree before = Snapshot(app_);
  Outcome run = RunUpdate("/pkg.zip");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find(kInstallFailed), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("更新失败"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(kInstalled), std::string::npos) << run.output;
  EXPECT_EQ(Snapshot(app_), before) << run.output;
}

TEST_F(UpdaterEndToEnd, AMissingPackageIsADownloadFailure) {
  Tree before = Snapshot(app_);
  Outcome run = RunUpdate("/no-such-package.zip");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find(kDownloadFailed), std::string::npos) << run.output;
  // no message box for it
  EXPECT_EQ(run.output.find("信息："), std::string::npos) << run.output;
  EXPECT_EQ(Snapshot(app_), before) << run.output;
}

TEST_F(UpdaterEndToEnd, AFileThatCannotBeReplacedPutsEveryFileBack) {
  Tree files = NewFiles();
  files["more1.txt"] = "1\n";
  files["more2.txt"] = "2\n";
  ASSERT_TRUE(ServePackage(files));
  // A folder where readme.txt's original would be set aside: it cannot be
  // replaced, and whatever came before it must be put back.
  WriteFile(tmp_.Folder("app/.readme.txt.update-old") + "/keep", "x");
  Tree before = Snapshot(app_);
  Outcome run = RunUpdate("/pkg.zip");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find(kInstallFailed), std::string::npos) << run.output;
  EXPECT_EQ(Snapshot(app_), before) << run.output;
}

TEST_F(UpdaterEndToEnd, AskedToCloseDuringTheDownloadItCancelsAndEnds) {
  Tree files = NewFiles();
  files["app.bin"] = testing_support::PatternBytes(2000000, 9);
  ASSERT_TRUE(ServePackage(files));
  httptest::NginxOptions slow;
  slow.limitRate = 20000;
  httptest::NginxServer server(root_, slow);
  ASSERT_TRUE(server.ok()) << server.error();
  Tree before = Snapshot(app_);
  auto child = Start(server, "/limited/pkg.zip");
  // until the download is under way
  for (int i = 0; i < 200 && ReadFile(tmp_.File("log")).find("%") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  testing_support::SignalChild(child, SIGTERM);
  Outcome run = Finish(child);
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 0) << run.output;
  // asked, and answered Yes without a terminal
  EXPECT_NE(run.output.find("是否取消"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(kInstalled), std::string::npos) << run.output;
  // the application is untouched; the partial package is left for the user
  Tree after = Snapshot(app_);
  after.erase("pkg.zip");
  EXPECT_EQ(after, before) << run.output;
}

}  // namespace
