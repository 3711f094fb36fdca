// The built updater, headless, updating a private application folder from
// nginx on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/support/nginx.h"
#include "tests/support/test_util.h"
#include "tests/support/tls_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::Tree;
using testing_support::WriteFile;

const char kInstalled[] = "恭喜您,程序更新完成,请关闭更新程序!";
const char kInstallFailed[] = "程序更新失败，原有文件已恢复，请稍后再试！";
const char kDownloadFailed[] = "更新包下载失败";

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
  // Starts `argv` (the updater, or a tool that runs it) the way the
  // application would, with its output in the log.
  void Launch(testing_support::BackgroundProcess& child, const std::vector<std::string>& argv,
              const std::vector<std::string>& moreEnvironment = {}) {
    testing_support::ChildOptions options;
    options.output = tmp_.File("log");
    options.truncate = true;
    options.withoutDisplay = true;
    options.ownGroup = true;
    options.env = {"UPDATER_UI=terminal", "UPDATER_REGISTRY=" + tmp_.File("registry.sqlite")};
    options.env.insert(options.env.end(), moreEnvironment.begin(), moreEnvironment.end());
    EXPECT_TRUE(child.Start(argv, options));
  }
  void Start(testing_support::BackgroundProcess& child, const httptest::NginxServer& server,
             const std::string& package, const std::vector<std::string>& moreEnvironment = {}) {
    std::string argument = server.Url(package) + "," + server.Url("/page.html") + ",0";
    Launch(child, {app_ + "/updater", argument}, moreEnvironment);
  }
  Outcome Finish(testing_support::BackgroundProcess& child) {
    Outcome outcome;
    outcome.exitCode = child.WaitOrStop(60000);
    outcome.output = ReadFile(tmp_.File("log"));
    return outcome;
  }
  Outcome RunUpdate(const std::string& package) {
    httptest::NginxServer server(root_);
    EXPECT_TRUE(server.ok()) << server.error();
    testing_support::BackgroundProcess child;
    Start(child, server, package);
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
    // a file named like the downloaded package, and the longest name a file
    // system takes: both stay installed
    files["pkg.zip"] = "not the package\n";
    files[std::string(254, 'n')] = "a long name\n";
    ASSERT_TRUE(ServePackage(files));
    if (leftoverTemp) {
      WriteFile(tmp_.Folder("app/temp") + "/stale.txt", "from an interrupted run\n");
      WriteFile(app_ + "/temp/readme.txt", "an older unpacked version\n");
    }
    Tree expected = testing_support::SnapshotTree(app_);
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
    EXPECT_EQ(testing_support::SnapshotTree(app_), expected) << run.output;
  }
}

// The package over https from a server whose certificate the test CA signed;
// a certificate for another name leaves the folder untouched.
TEST_F(UpdaterEndToEnd, InstallsAPackageFetchedOverHttpsAndRefusesAWrongCertificate) {
  httptest::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  Tree files = NewFiles();
  ASSERT_TRUE(ServePackage(files));
  Tree before = testing_support::SnapshotTree(app_);
  std::vector<std::string> trust = {"SSL_CERT_FILE=" + certs.Ca()};

  httptest::NginxServer wrong(root_, {}, certs.Server("wrong"));
  ASSERT_TRUE(wrong.ok()) << wrong.error();
  testing_support::BackgroundProcess refused;
  Start(refused, wrong, "/pkg.zip", trust);
  Outcome failed = Finish(refused);
  ASSERT_TRUE(failed.exitCode.has_value()) << failed.output;
  EXPECT_EQ(*failed.exitCode, 1) << failed.output;
  EXPECT_NE(failed.output.find(kDownloadFailed), std::string::npos) << failed.output;
  EXPECT_EQ(testing_support::SnapshotTree(app_), before) << failed.output;

  httptest::NginxServer server(root_, {}, certs.Server("good"));
  ASSERT_TRUE(server.ok()) << server.error();
  testing_support::BackgroundProcess child;
  Start(child, server, "/pkg.zip", trust);
  Outcome run = Finish(child);
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(kInstalled), std::string::npos) << run.output;
  Tree expected = before;
  for (const auto& [name, data] : files) expected[name] = data;
  EXPECT_EQ(testing_support::SnapshotTree(app_), expected) << run.output;
}

TEST_F(UpdaterEndToEnd, APackageThatIsNoZipLeavesTheFolderAsItWas) {
  WriteFile(root_ + "/pkg.zip", testing_support::PatternBytes(50000, 3));
  Tree before = testing_support::SnapshotTree(app_);
  Outcome run = RunUpdate("/pkg.zip");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find(kInstallFailed), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("更新失败"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(kInstalled), std::string::npos) << run.output;
  EXPECT_EQ(testing_support::SnapshotTree(app_), before) << run.output;
}

TEST_F(UpdaterEndToEnd, APackageOfOnlyAFolderIsAFailedUpdate) {
  ASSERT_TRUE(MakeZip(root_ + "/pkg.zip", {{"app/app.bin", "inside a folder\n"}}, tmp_.path()));
  Tree before = testing_support::SnapshotTree(app_);
  Outcome run = RunUpdate("/pkg.zip");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("程序更新失败，更新包中没有可安装的文件！"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find(kInstalled), std::string::npos) << run.output;
  EXPECT_EQ(testing_support::SnapshotTree(app_), before) << run.output;
}

TEST_F(UpdaterEndToEnd, AMissingPackageIsADownloadFailure) {
  Tree before = testing_support::SnapshotTree(app_);
  Outcome run = RunUpdate("/no-such-package.zip");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find(kDownloadFailed), std::string::npos) << run.output;
  // a message box says so, with the engine's reason
  EXPECT_NE(run.output.find("信息：更新包下载失败\n出现错误"), std::string::npos) << run.output;
  EXPECT_EQ(testing_support::SnapshotTree(app_), before) << run.output;
}

// The install's renames made to fail, or the updater killed at one of them,
// with strace's fault injection on the updater's rename calls.
class UpdaterInstallFaults : public UpdaterEndToEnd {
 protected:
  void SetUp() override {
    UpdaterEndToEnd::SetUp();
    auto probe = testing_support::RunProgram({"/usr/bin/strace", "-qq", "-o", "/dev/null", "true"});
    if (probe.exitCode != 0) GTEST_SKIP() << "strace cannot trace here";
  }
  // Runs the update with `injection` ("error=EACCES:when=2") on every rename.
  Outcome RunInjected(const std::string& injection, const std::vector<std::string>& more = {}) {
    httptest::NginxServer server(root_);
    EXPECT_TRUE(server.ok()) << server.error();
    std::string argument = server.Url("/pkg.zip") + "," + server.Url("/page.html") + ",0";
    const char* renames = "rename,renameat,renameat2";
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end(),
                {"-e", std::string("trace=") + renames, "-e",
                 std::string("inject=") + renames + ":" + injection, app_ + "/updater", argument});
    testing_support::BackgroundProcess child;
    Launch(child, argv);
    return Finish(child);
  }
  // A start without the argument: refused, after the folder is seen to.
  Outcome StartAgain() {
    testing_support::BackgroundProcess child;
    Launch(child, {app_ + "/updater"});
    return Finish(child);
  }
  // Four files, three of which replace files of the application.
  Tree Package() {
    Tree files = NewFiles();
    files["settings.ini"] = "new settings\n";
    return files;
  }
};

TEST_F(UpdaterInstallFaults, AFailedRenamePutsEveryFileBackAndSaysWhy) {
  Tree files = Package();
  ASSERT_TRUE(ServePackage(files));
  Tree before = testing_support::SnapshotTree(app_);
  for (size_t k = 1; k <= files.size(); ++k) {
    SCOPED_TRACE("rename " + std::to_string(k) + " fails");
    Outcome run = RunInjected("error=EACCES:when=" + std::to_string(k));
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(*run.exitCode, 1) << run.output;
    // the message, and on its next line the file and the system's reason
    size_t at =
        run.output.find(std::string(kInstallFailed) + "\nrename " + app_ + "/temp/package/");
    EXPECT_NE(at, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(": Permission denied", at), std::string::npos) << run.output;
    EXPECT_EQ(testing_support::SnapshotTree(app_), before) << run.output;
  }
}

TEST_F(UpdaterInstallFaults, WithoutHardLinksTheOriginalsAreKeptAsCopies) {
  Tree files = Package();
  ASSERT_TRUE(ServePackage(files));
  Tree before = testing_support::SnapshotTree(app_);
  // every hard link refused; first a rename fails, then none does
  const std::vector<std::string> noLinks = {"-e", "inject=link,linkat:error=EPERM"};
  Outcome failed = RunInjected("error=EACCES:when=3", noLinks);
  ASSERT_TRUE(failed.exitCode.has_value()) << failed.output;
  EXPECT_EQ(*failed.exitCode, 1) << failed.output;
  EXPECT_NE(failed.output.find(kInstallFailed), std::string::npos) << failed.output;
  EXPECT_EQ(testing_support::SnapshotTree(app_), before) << failed.output;

  Outcome run = RunInjected("error=EACCES:when=100", noLinks);
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 0) << run.output;
  Tree expected = before;
  for (const auto& [name, data] : files) expected[name] = data;
  EXPECT_EQ(testing_support::SnapshotTree(app_), expected) << run.output;
}

TEST_F(UpdaterInstallFaults, AFailedRollBackNamesTheFilesAndTheNextStartFinishesIt) {
  // Only replaced files, so that the roll-back's first step is a rename.
  Tree files = {{"app.bin", "new application\n"}, {"readme.txt", "version 2\n"}};
  ASSERT_TRUE(ServePackage(files));
  Tree before = testing_support::SnapshotTree(app_);
  // the second file's rename fails, and so does putting back the first
  Outcome run = RunInjected("error=EIO:when=2..3");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 1) << run.output;
  EXPECT_EQ(run.output.find(kInstallFailed), std::string::npos) << run.output;
  const std::string restoreFailed =
      "程序更新失败，以下文件未能恢复，下次启动更新程序时将再次恢复：";
  size_t at = run.output.find(restoreFailed);
  ASSERT_NE(at, std::string::npos) << run.output;
  // the one name that holds its new content is named
  std::string named = run.output.substr(at + restoreFailed.size());
  named = named.substr(0, named.find('\n'));
  ASSERT_TRUE(files.count(named)) << run.output;
  EXPECT_EQ(ReadFile(app_ + "/" + named), files[named]);
  EXPECT_TRUE(fs::exists(app_ + "/temp/journal"));

  Outcome again = StartAgain();
  EXPECT_NE(again.output.find("此程序为更新程序"), std::string::npos) << again.output;
  EXPECT_EQ(testing_support::SnapshotTree(app_), before) << again.output;
}

TEST_F(UpdaterInstallFaults, KilledAtAnyRenameEveryNameHoldsOldOrNewAndTheNextStartUndoesIt) {
  Tree files = Package();
  ASSERT_TRUE(ServePackage(files));
  Tree before = testing_support::SnapshotTree(app_);
  for (size_t k = 1; k <= files.size(); ++k) {
    SCOPED_TRACE("killed at rename " + std::to_string(k));
    Outcome run = RunInjected("signal=KILL:when=" + std::to_string(k));
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(*run.exitCode, 128 + SIGKILL) << run.output;
    // every name holds its old content (or none, for an added one) or its
    // new one; k - 1 of them were renamed
    size_t renamed = 0;
    for (const auto& [name, data] : files) {
      std::string path = app_ + "/" + name;
      if (fs::exists(path) && ReadFile(path) == data) {
        ++renamed;
      } else if (before.count(name)) {
        EXPECT_EQ(ReadFile(path), before[name]) << name;
      } else {
        EXPECT_FALSE(fs::exists(path)) << name;
      }
    }
    EXPECT_EQ(renamed, k - 1);
    for (const auto& [name, data] : before) EXPECT_TRUE(fs::exists(app_ + "/" + name)) << name;

    Outcome again = StartAgain();
    EXPECT_NE(again.output.find("此程序为更新程序"), std::string::npos) << again.output;
    // undone, with nothing left behind: no work folder, no package
    EXPECT_EQ(testing_support::SnapshotTree(app_), before) << again.output;
  }
  // and the update then goes through
  Outcome run = RunUpdate("/pkg.zip");
  ASSERT_TRUE(run.exitCode.has_value()) << run.output;
  EXPECT_EQ(*run.exitCode, 0) << run.output;
  Tree expected = before;
  for (const auto& [name, data] : files) expected[name] = data;
  EXPECT_EQ(testing_support::SnapshotTree(app_), expected) << run.output;
}

TEST_F(UpdaterEndToEnd, AskedToCloseDuringTheDownloadItCancelsAndEnds) {
  Tree files = NewFiles();
  files["app.bin"] = testing_support::PatternBytes(2000000, 9);
  ASSERT_TRUE(ServePackage(files));
  httptest::NginxOptions slow;
  slow.limitRate = 20000;
  httptest::NginxServer server(root_, slow);
  ASSERT_TRUE(server.ok()) << server.error();
  Tree before = testing_support::SnapshotTree(app_);
  // kill, and the terminal that started it going away
  for (int signal : {SIGTERM, SIGHUP}) {
    fs::remove(app_ + "/pkg.zip");
    fs::remove(tmp_.File("log"));
    testing_support::BackgroundProcess child;
    Start(child, server, "/limited/pkg.zip");
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return ReadFile(tmp_.File("log")).find("%") != std::string::npos; }, 30000))
        << "the download did not get under way\n"
        << ReadFile(tmp_.File("log"));
    // Asked again and again until it has ended, as by a closing terminal and
    // then its shell, or a user pressing Ctrl-C twice: the requests that come
    // while it cancels and cleans up must not cut that short.
    Outcome run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int code = -1;
    while (code < 0 && std::chrono::steady_clock::now() < deadline) {
      child.Signal(signal);
      code = child.Wait(0);
      if (code < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (code >= 0) run.exitCode = code;
    run.output = ReadFile(tmp_.File("log"));
    ASSERT_TRUE(run.exitCode.has_value()) << signal << "\n" << run.output;
    EXPECT_EQ(*run.exitCode, 1) << signal << "\n" << run.output;
    // asked, and answered Yes without a terminal
    EXPECT_NE(run.output.find("是否取消"), std::string::npos) << signal << "\n" << run.output;
    EXPECT_EQ(run.output.find(kInstalled), std::string::npos) << signal << "\n" << run.output;
    // the application is untouched and the partial package removed
    EXPECT_EQ(testing_support::SnapshotTree(app_), before) << signal << "\n" << run.output;
  }
}

}  // namespace
