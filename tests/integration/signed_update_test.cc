// Signed packages end to end: the built updater, headless, with the
// publisher's key beside it, and the download command with --minisign-key,
// against packages signed with the minisign tool and served from 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/ftp_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/test_util.h"
#include "tests/support/tls_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::Tree;
using testing_support::WriteFile;

const char kInstalled[] = "恭喜您,程序更新完成,请关闭更新程序!";
const char kSignatureFailedText[] = "更新包签名校验失败";
const char kSignatureFailedMessage[] = "更新包未通过签名校验，原有文件未作改动，请稍后再试！";
const char kInstallFailed[] = "程序更新失败，原有文件已恢复，请稍后再试！";
const char kDownloadFailed[] = "更新包下载失败";
const char kMinisign[] = "/usr/bin/minisign";

bool MakeZip(const std::string& path, const Tree& files, const std::string& work) {
  std::string src = work + "/zip-src";
  fs::remove_all(src);
  for (const auto& [name, data] : files) {
    fs::create_directories(fs::path(src + "/" + name).parent_path());
    WriteFile(src + "/" + name, data);
  }
  auto run = RunProgram({"/usr/bin/python3", "-c",
                         "import os,sys,zipfile\n"
                         "src,dst=sys.argv[1],sys.argv[2]\n"
                         "with zipfile.ZipFile(dst,'w',zipfile.ZIP_DEFLATED) as z:\n"
                         "  for f in sorted(os.listdir(src)): z.write(os.path.join(src,f),f)\n",
                         src, path});
  return run.exitCode == 0;
}

// Two key pairs made with the tool once for every test: the publisher's
// ("a") and someone else's ("b").
class Keys {
 public:
  Keys() {
    for (const char* name : {"a", "b"}) {
      auto run = RunProgram({kMinisign, "-G", "-W", "-p", Pub(name), "-s", Sec(name)});
      ok_ = ok_ && run.exitCode == 0;
      error_ += run.output + run.errors;
    }
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Pub(const std::string& name) const { return dir_.File(name + ".pub"); }
  std::string Sec(const std::string& name) const { return dir_.File(name + ".sec"); }

  // Signs `file` into file.minisig: the tool's default (prehashed) form, or
  // with `whole` the form over the whole file.
  bool Sign(const std::string& key, const std::string& file, bool whole = false) const {
    std::vector<std::string> argv = {
        kMinisign, "-S", "-s", Sec(key),
        "-m",      file, "-t", "timestamp:1\tfile:" + fs::path(file).filename().string()};
    if (whole) argv.insert(argv.begin() + 2, "-l");
    return RunProgram(argv).exitCode == 0;
  }

 private:
  testing_support::TempDir dir_;
  bool ok_ = true;
  std::string error_;
};

class SignedUpdate : public ::testing::Test {
 public:
  static void SetUpTestSuite() { keys_ = new Keys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(keys_->ok()) << keys_->error();
    root_ = tmp_.Folder("root");
    app_ = tmp_.Folder("app");
    fs::copy_file(std::string(TEST_BINARY_DIR) + "/updater", app_ + "/updater");
    fs::copy_file(keys_->Pub("a"), app_ + "/updater.pub");
    WriteFile(app_ + "/app.bin", "old application\n");
    WriteFile(app_ + "/readme.txt", "version 1\n");
  }

  Tree NewFiles() const {
    return {{"app.bin", testing_support::PatternBytes(300000, 7)}, {"readme.txt", "version 2\n"}};
  }
  // The package at root/name, signed by `key` unless it is empty.
  void Publish(const Tree& files, const std::string& key, bool whole = false,
               const std::string& name = "pkg.zip") {
    ASSERT_TRUE(MakeZip(root_ + "/" + name, files, tmp_.path()));
    if (!key.empty()) {
      ASSERT_TRUE(keys_->Sign(key, root_ + "/" + name, whole));
    }
  }

  struct Outcome {
    std::optional<int> exitCode;
    std::string output;
  };
  Outcome RunUpdater(const std::string& packageUrl, const std::vector<std::string>& env = {}) {
    std::string argument = packageUrl + ",http://127.0.0.1:1/page.html,0";
    testing_support::ChildOptions options;
    options.output = tmp_.File("log");
    options.truncate = true;
    options.withoutDisplay = true;
    options.ownGroup = true;
    options.env = {"UPDATER_UI=terminal", "UPDATER_REGISTRY=" + tmp_.File("registry.sqlite")};
    options.env.insert(options.env.end(), env.begin(), env.end());
    testing_support::BackgroundProcess child;
    Outcome outcome;
    if (!child.Start({app_ + "/updater", argument}, options)) return outcome;
    outcome.exitCode = child.WaitOrStop(60000);
    outcome.output = ReadFile(tmp_.File("log"));
    return outcome;
  }
  Outcome RunUpdate() {
    httptest::NginxServer server(root_);
    EXPECT_TRUE(server.ok()) << server.error();
    return RunUpdater(server.Url("/pkg.zip"));
  }

  // The update ended as a signature failure and left the folder as it was.
  void ExpectRefused(const Outcome& run, const Tree& before) {
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(*run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(kSignatureFailedText), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(kSignatureFailedMessage), std::string::npos) << run.output;
    for (const char* other : {kInstalled, kInstallFailed, kDownloadFailed}) {
      EXPECT_EQ(run.output.find(other), std::string::npos) << other << "\n" << run.output;
    }
    // byte for byte, no package, no signature file, nothing unpacked
    EXPECT_EQ(testing_support::SnapshotTree(app_), before) << run.output;
  }

  static Keys* keys_;
  testing_support::TempDir tmp_;
  std::string root_;
  std::string app_;
};

Keys* SignedUpdate::keys_ = nullptr;

TEST_F(SignedUpdate, BothSignatureFormsInstall) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "signed over the whole file" : "signed over its hash");
    Tree files = NewFiles();
    files["readme.txt"] += whole ? "whole\n" : "hashed\n";
    Publish(files, "a", whole);
    Tree expected = testing_support::SnapshotTree(app_);
    for (const auto& [name, data] : files) expected[name] = data;
    Outcome run = RunUpdate();
    ASSERT_TRUE(run.exitCode.has_value()) << run.output;
    EXPECT_EQ(*run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(kInstalled), std::string::npos) << run.output;
    EXPECT_EQ(testing_support::SnapshotTree(app_), expected) << run.output;
  }
}

TEST_F(SignedUpdate, APackageTheKeyDidNotSignIsNeverInstalled) {
  struct Case {
    const char* name;
    void (*prepare)(SignedUpdate& test);
  };
  const Case cases[] = {
      {"another valid package with the first one's signature",
       [](SignedUpdate& t) {
         t.Publish(t.NewFiles(), "a");
         std::string signature = ReadFile(t.root_ + "/pkg.zip.minisig");
         Tree other = t.NewFiles();
         other["readme.txt"] = "not what was signed\n";
         t.Publish(other, "");
         WriteFile(t.root_ + "/pkg.zip.minisig", signature);
       }},
      {"signed by another key", [](SignedUpdate& t) { t.Publish(t.NewFiles(), "b"); }},
      {"a changed trusted comment",
       [](SignedUpdate& t) {
         t.Publish(t.NewFiles(), "a");
         std::string signature = ReadFile(t.root_ + "/pkg.zip.minisig");
         size_t at = signature.find("timestamp:1");
         ASSERT_NE(at, std::string::npos);
         signature.replace(at, 11, "timestamp:2");
         WriteFile(t.root_ + "/pkg.zip.minisig", signature);
       }},
      {"no signature file (404)", [](SignedUpdate& t) { t.Publish(t.NewFiles(), ""); }},
      {"a signature file that is none",
       [](SignedUpdate& t) {
         t.Publish(t.NewFiles(), "");
         WriteFile(t.root_ + "/pkg.zip.minisig", "<html>not found</html>\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ + "/pkg.zip.minisig");
    c.prepare(*this);
    Tree before = testing_support::SnapshotTree(app_);
    ExpectRefused(RunUpdate(), before);
  }
}

TEST_F(SignedUpdate, AHugeSignatureFileIsNotFetchedWhole) {
  Publish(NewFiles(), "a");
  WriteFile(root_ + "/pkg.zip.minisig",
            ReadFile(root_ + "/pkg.zip.minisig") + std::string(20 << 20, '\n'));
  Tree before = testing_support::SnapshotTree(app_);
  httptest::NginxOptions slow;
  slow.limitRate = 2 << 20;
  httptest::NginxServer server(root_, slow);
  ASSERT_TRUE(server.ok()) << server.error();
  ExpectRefused(RunUpdater(server.Url("/limited/pkg.zip")), before);
  // Ten seconds of it at that rate; the fetch gave up at once.
  auto sent = [&] {
    for (const std::string& line : server.AccessLog()) {
      if (line.find(".minisig") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string status, range;
      long long bytes = -1;
      fields >> status >> range >> bytes;
      return bytes;
    }
    return -1LL;
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return sent() >= 0; }, 5000));
  EXPECT_LT(sent(), 4 << 20);
}

TEST_F(SignedUpdate, AMalformedKeyFileRefusesEveryUpdate) {
  Publish(NewFiles(), "a");
  // A signature file where the key should be: not a public key.
  fs::copy_file(root_ + "/pkg.zip.minisig", app_ + "/updater.pub",
                fs::copy_options::overwrite_existing);
  Tree before = testing_support::SnapshotTree(app_);
  httptest::NginxServer server(root_);
  ASSERT_TRUE(server.ok()) << server.error();
  ExpectRefused(RunUpdater(server.Url("/pkg.zip")), before);
  // Refused before anything was fetched.
  EXPECT_TRUE(server.AccessLog().empty());
}

TEST_F(SignedUpdate, APackageRotatesTheKeyAsAnyFile) {
  // Version 2 carries the new key, signed with the old one.
  Tree files = NewFiles();
  files["updater.pub"] = ReadFile(keys_->Pub("b"));
  Publish(files, "a");
  Outcome run = RunUpdate();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadFile(app_ + "/updater.pub"), ReadFile(keys_->Pub("b")));

  // From now on only the new key counts.
  Tree three = {{"readme.txt", "version 3\n"}};
  Publish(three, "a");
  Tree before = testing_support::SnapshotTree(app_);
  ExpectRefused(RunUpdate(), before);
  Publish(three, "b");
  run = RunUpdate();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 3\n");
}

TEST_F(SignedUpdate, OverFtpTheSignatureComesFromTheSameServer) {
  Publish(NewFiles(), "a");
  ftptest::FtpServer server(ftptest::FtpKind::kPyftpdlib, root_);
  ASSERT_TRUE(server.ok()) << server.error();
  Outcome run = RunUpdater(server.Url("/pkg.zip"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 2\n");

  Tree three = {{"readme.txt", "version 3\n"}};
  Publish(three, "");
  fs::remove(root_ + "/pkg.zip.minisig");
  Tree before = testing_support::SnapshotTree(app_);
  ExpectRefused(RunUpdater(server.Url("/pkg.zip")), before);
}

TEST_F(SignedUpdate, OverHttpsTheSignatureComesOverTlsToo) {
  httptest::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  httptest::NginxServer server(root_, {}, certs.Server("good"));
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<std::string> trust = {"SSL_CERT_FILE=" + certs.Ca()};
  Publish(NewFiles(), "a");
  Outcome run = RunUpdater(server.Url("/pkg.zip"), trust);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(ReadFile(app_ + "/readme.txt"), "version 2\n");

  Publish({{"readme.txt", "version 3\n"}}, "b");
  Tree before = testing_support::SnapshotTree(app_);
  ExpectRefused(RunUpdater(server.Url("/pkg.zip"), trust), before);
}

// The download command checks the same way and keeps only a file that holds.
TEST_F(SignedUpdate, DownloadCommandChecksWithTheKeyItIsGiven) {
  std::string out = tmp_.Folder("out");
  std::string download = std::string(TEST_BINARY_DIR) + "/download";
  httptest::NginxServer server(root_);
  ASSERT_TRUE(server.ok()) << server.error();
  auto fetch = [&](const std::string& key) {
    return RunProgram(
        {download, "-q", "-n", "2", "--minisign-key", key, server.Url("/pkg.zip"), out + "/"});
  };

  Publish(NewFiles(), "a");
  auto run = fetch(keys_->Pub("a"));
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(testing_support::ListFolder(out), std::vector<std::string>{"pkg.zip"});
  EXPECT_EQ(ReadFile(out + "/pkg.zip"), ReadFile(root_ + "/pkg.zip"));
  fs::remove(out + "/pkg.zip");

  run = fetch(keys_->Pub("b"));
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  EXPECT_NE(run.errors.find("another key"), std::string::npos) << run.errors;
  EXPECT_TRUE(testing_support::ListFolder(out).empty());

  WriteFile(tmp_.File("bad.pub"), "not a key\n");
  size_t requests = server.AccessLog().size();
  run = fetch(tmp_.File("bad.pub"));
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  EXPECT_EQ(server.AccessLog().size(), requests);
  EXPECT_TRUE(testing_support::ListFolder(out).empty());
}

}  // namespace
