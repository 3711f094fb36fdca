#include "platform/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace {

// A private folder per test, so that ctest -j runs never meet.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
  }
  // A test may take the folder's own permissions away.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  testing_support::TempDir tmp_;
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

TEST_F(FsTest, ExistenceAndSize) {
  Write(Path("f"), "12345");
  fs::create_directory(Path("d"));
  fs::create_symlink(Path("missing"), Path("dangling"));
  EXPECT_TRUE(platform::FileExists(Path("f")));
  EXPECT_FALSE(platform::FileExists(Path("d")));
  EXPECT_TRUE(platform::DirectoryExists(Path("d")));
  EXPECT_FALSE(platform::DirectoryExists(Path("f")));
  EXPECT_TRUE(platform::PathExists(Path("dangling")));
  EXPECT_FALSE(platform::FileExists(Path("dangling")));
  EXPECT_EQ(platform::FileSize(Path("f")), 5);
  EXPECT_EQ(platform::FileSize(Path("nothing")), -1);
  EXPECT_TRUE(platform::CreateDirectory(Path("d")));
  EXPECT_FALSE(platform::CreateDirectory(Path("f")));
  EXPECT_FALSE(platform::CreateDirectory(Path("no/such/parent")));
  EXPECT_FALSE(platform::DeleteFile(Path("d")));
  EXPECT_TRUE(platform::DeleteFile(Path("f")));
  EXPECT_FALSE(platform::PathExists(Path("f")));
}

TEST_F(FsTest, DeleteTreeRemovesLinksButNotWhatTheyPointAt) {
  fs::create_directories(Path("outside/keep"));
  Write(Path("outside/keep/file"), "precious");
  fs::create_directories(Path("tree/a/b"));
  Write(Path("tree/a/b/file"), "x");
  fs::create_directory_symlink(Path("outside"), Path("tree/a/link"));
  fs::create_directory(Path("tree/locked"));
  Write(Path("tree/locked/file"), "x");
  fs::permissions(Path("tree/locked"), fs::perms::owner_read | fs::perms::owner_exec);

  EXPECT_TRUE(platform::DeleteTree(Path("tree")));
  EXPECT_FALSE(platform::PathExists(Path("tree")));
  EXPECT_EQ(Read(Path("outside/keep/file")), "precious");

  // A link given as the tree itself goes, its target stays.
  fs::create_directory_symlink(Path("outside"), Path("alias"));
  EXPECT_TRUE(platform::DeleteTree(Path("alias")));
  EXPECT_EQ(Read(Path("outside/keep/file")), "precious");
  EXPECT_TRUE(platform::DeleteTree(Path("never-there")));
}

TEST_F(FsTest, CopyFileKeepsBytesAndModeAndRefusesItself) {
  std::string data(700000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 300);
  Write(Path("prog"), data);
  fs::permissions(Path("prog"), fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(platform::CopyFile(Path("prog"), Path("copy")));
  EXPECT_EQ(Read(Path("copy")), data);
  EXPECT_TRUE((fs::status(Path("copy")).permissions() & fs::perms::owner_exec) != fs::perms::none);

  EXPECT_FALSE(platform::CopyFile(Path("prog"), Path("prog")));
  EXPECT_EQ(Read(Path("prog")), data);
  EXPECT_FALSE(platform::CopyFile(Path("absent"), Path("copy2")));
  EXPECT_FALSE(platform::PathExists(Path("copy2")));
  EXPECT_FALSE(platform::CopyFile(Path("prog"), Path("no/such/dir/copy")));
}

// A file-size limit makes write() fail part-way, as a full disk would.
TEST_F(FsTest, WriteFailuresAreReportedAndLeaveNoFile) {
  Write(Path("src"), std::string(100000, 'x'));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{50000, 50000};
    setrlimit(RLIMIT_FSIZE, &limit);
    int bad = 0;
    if (platform::CopyFile(Path("src"), Path("copy"))) bad |= 1;
    platform::FolderTree tree;
    platform::OutputFile out;
    if (!platform::OpenFolderTree(root_.string(), tree) ||
        !platform::CreateFileBelow(tree, "out", 0, false, out)) {
      bad |= 2;
    } else {
      std::string block(30000, 'y');
      bool first = platform::WriteOutputFile(out, block.data(), 30000).ok();
      // the failure says what and why
      platform::Status second = platform::WriteOutputFile(out, block.data(), 30000);
      if (!first || second.ok() || second.operation != "write" || second.code != EFBIG) bad |= 4;
      platform::DiscardOutputFile(out);
    }
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(platform::PathExists(Path("copy")));
  EXPECT_FALSE(platform::PathExists(Path("out")));
}

TEST_F(FsTest, RenameReplaceAndListFiles) {
  Write(Path("a"), "new");
  Write(Path("b"), "old");
  fs::create_directory(Path("sub"));
  fs::create_symlink(Path("a"), Path("link"));
  ASSERT_TRUE(platform::RenameReplace(Path("a"), Path("b")));
  EXPECT_EQ(Read(Path("b")), "new");
  EXPECT_FALSE(platform::RenameReplace(Path("a"), Path("c")));
  Write(Path("c"), "");
  std::vector<std::string> names = platform::ListFiles(root_.string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(platform::ListFiles(Path("nothing")).empty());
}

TEST_F(FsTest, AttributesAndTimes) {
  Write(Path("f"), "x");
  ASSERT_TRUE(platform::SetFileAttributes(Path("f"), platform::kAttrReadOnly));
  EXPECT_EQ(fs::status(Path("f")).permissions() & fs::perms::all &
                (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  ASSERT_TRUE(platform::SetFileAttributes(Path("f"), platform::kAttrNormal));
  EXPECT_NE(fs::status(Path("f")).permissions() & fs::perms::owner_write, fs::perms::none);

  // 2001-09-09 01:46:40 UTC, one billion seconds after 1970, plus 0.5 s.
  uint64_t fileTime = 116444736000000000ULL + 1000000000ULL * 10000000ULL + 5000000ULL;
  ASSERT_TRUE(platform::SetFileTimes(Path("f"), {0, 0, fileTime}));
  auto unixSince =
      std::chrono::file_clock::to_sys(fs::last_write_time(Path("f"))).time_since_epoch();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(unixSince).count(),
            1000000000500LL);
  EXPECT_FALSE(platform::SetFileTimes(Path("nothing"), {0, 0, fileTime}));
}

class FsBelowTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    platform::UseComponentWalkForTesting(GetParam());
  }
  void TearDown() override {
    platform::UseComponentWalkForTesting(false);
    FsTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Lookup, FsBelowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "OneCall"; });

TEST_P(FsBelowTest, WritingBelowNeverLeavesTheRoot) {
  fs::create_directories(Path("target"));
  fs::create_directories(Path("outside"));
  Write(Path("outside/victim"), "precious");
  fs::create_directory_symlink(Path("outside"), Path("target/linkdir"));
  fs::create_symlink(Path("outside/victim"), Path("target/linkfile"));
  fs::create_directory(Path("target/real"));
  fs::create_directory_symlink(Path("outside"), Path("target/real/deeplink"));
  platform::FolderTree tree;
  ASSERT_TRUE(platform::OpenFolderTree(Path("target"), tree));

  platform::OutputFile out;
  for (const char* path : {"linkdir/victim", "linkdir/new", "real/deeplink/new", "../outside/new",
                           "real/../../outside/new", "", "real/", "real"}) {
    EXPECT_FALSE(platform::CreateFileBelow(tree, path, 0, false, out)) << path;
  }
  for (const char* path : {"linkdir", "linkdir/sub", "real/deeplink/sub/", "../outside/sub"}) {
    EXPECT_FALSE(platform::CreateDirectoriesBelow(tree, path)) << path;
  }
  EXPECT_FALSE(platform::SetFileAttributesBelow(tree, "linkfile", platform::kAttrReadOnly));

  // A link at the file's own name is replaced, not written through.
  ASSERT_TRUE(platform::CreateFileBelow(tree, "linkfile", 0, false, out));
  EXPECT_TRUE(platform::WriteOutputFile(out, "mine", 4));
  EXPECT_TRUE(platform::CloseOutputFile(out));
  EXPECT_EQ(Read(Path("outside/victim")), "precious");
  EXPECT_FALSE(fs::is_symlink(Path("target/linkfile")));
  EXPECT_EQ(Read(Path("target/linkfile")), "mine");

  EXPECT_TRUE(platform::CreateDirectoriesBelow(tree, "a/b/c/"));
  EXPECT_TRUE(platform::CreateDirectoriesBelow(tree, "a/b/c"));
  EXPECT_FALSE(platform::CreateFileBelow(tree, "x/y", 0, false, out));  // no folder made
  ASSERT_TRUE(platform::CreateFileBelow(tree, "a/b/c/f", platform::kAttrReadOnly, true, out));
  EXPECT_TRUE(platform::WriteOutputFile(out, "abc", 3));
  platform::DiscardOutputFile(out);
  EXPECT_FALSE(platform::PathExists(Path("target/a/b/c/f")));
  ASSERT_TRUE(platform::CreateFileBelow(tree, "a/b/c/f", platform::kAttrReadOnly, true, out));
  EXPECT_TRUE(platform::CloseOutputFile(out));
  auto perms = fs::status(Path("target/a/b/c/f")).permissions();
  EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none);
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(platform::SetFileAttributesBelow(tree, "a/b/c/f", platform::kAttrNormal));
  EXPECT_NE(fs::status(Path("target/a/b/c/f")).permissions() & fs::perms::owner_write,
            fs::perms::none);
  platform::CloseFolderTree(tree);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("outside")), fs::directory_iterator()), 1);
}

}  // namespace
