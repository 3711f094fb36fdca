// File services with the names and paths every platform must take: names in
// any script, paths past the classic 260 characters, read-only files.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;

// A UTF-8 path as std::filesystem takes it on every system.
fs::path Native(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string ReadStart(const std::string& path) {
  std::string bytes(64, '\0');
  int64_t n = platform::ReadFileStart(path, bytes.data(), static_cast<int64_t>(bytes.size()));
  return n < 0 ? std::string("<unreadable>") : bytes.substr(0, static_cast<size_t>(n));
}

class FsNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    std::u8string temp = fs::temp_directory_path().u8string();
    root_.assign(reinterpret_cast<const char*>(temp.data()), temp.size());
    if (root_.back() != '/' && root_.back() != platform::kPathSeparator) {
      root_ += platform::kPathSeparator;
    }
    root_ += "fs_names_test_" + std::to_string(random()) + "_" + std::to_string(random());
    ASSERT_TRUE(platform::CreateDirectory(root_).ok());
  }
  void TearDown() override {
    platform::Status removed = platform::DeleteTree(root_);
    EXPECT_TRUE(removed.ok()) << removed.ToString();
  }

  std::string In(const std::string& relative) const {
    return root_ + platform::kPathSeparator + relative;
  }
  void Write(const std::string& path, const std::string& bytes) {
    platform::FolderTree tree;
    size_t cut = path.find_last_of(std::string("/") + platform::kPathSeparator);
    platform::Status opened = platform::OpenFolderTree(path.substr(0, cut), tree);
    ASSERT_TRUE(opened.ok()) << opened.ToString();
    platform::OutputFile out;
    platform::Status created = platform::CreateFileBelow(tree, path.substr(cut + 1), 0, false, out);
    ASSERT_TRUE(created.ok()) << created.ToString();
    ASSERT_TRUE(platform::WriteOutputFile(out, bytes.data(), static_cast<int64_t>(bytes.size())));
    ASSERT_TRUE(platform::CloseOutputFile(out).ok());
    platform::CloseFolderTree(tree);
  }

  std::string root_;
};

TEST_F(FsNamesTest, ChineseNamesInAPathLongerThan260Characters) {
  // Folders until the path is well past 260 characters (and bytes).
  std::string folder = root_;
  while (folder.size() < 400) {
    folder += platform::kPathSeparator + std::string("更新程序的目录_0123456789");
    ASSERT_TRUE(platform::CreateDirectory(folder).ok()) << folder.size();
  }
  ASSERT_TRUE(platform::DirectoryExists(folder));
  std::string file = folder + platform::kPathSeparator + "文件.txt";
  Write(file, "内容");
  EXPECT_TRUE(platform::FileExists(file));
  EXPECT_EQ(platform::FileSize(file), 6);
  EXPECT_EQ(ReadStart(file), "内容");
  EXPECT_EQ(platform::ListFiles(folder), std::vector<std::string>{"文件.txt"});

  std::string copy = folder + platform::kPathSeparator + "副本.txt";
  ASSERT_TRUE(platform::CopyFile(file, copy).ok());
  Write(file, "新的");
  // The rename replaces the existing name in one step.
  ASSERT_TRUE(platform::RenameReplace(copy, file).ok());
  EXPECT_EQ(ReadStart(file), "内容");
  EXPECT_FALSE(platform::PathExists(copy));
  EXPECT_TRUE(fs::exists(Native(file)));
}

TEST_F(FsNamesTest, ReadOnlyFilesAreRemovedAndReplaced) {
  std::string file = In("只读.bin");
  Write(file, "old");
  ASSERT_TRUE(platform::SetFileAttributes(file, platform::kAttrReadOnly).ok());
  // Writing below a folder replaces it rather than writing into it.
  Write(file, "new");
  EXPECT_EQ(ReadStart(file), "new");
  ASSERT_TRUE(platform::SetFileAttributes(file, platform::kAttrReadOnly).ok());
  EXPECT_TRUE(platform::DeleteFile(file).ok());
  EXPECT_FALSE(platform::PathExists(file));

  ASSERT_TRUE(platform::CreateDirectory(In("tree")).ok());
  Write(In("tree") + platform::kPathSeparator + "locked", "x");
  ASSERT_TRUE(platform::SetFileAttributes(In("tree") + platform::kPathSeparator + "locked",
                                          platform::kAttrReadOnly)
                  .ok());
  EXPECT_TRUE(platform::DeleteTree(In("tree")).ok());
  EXPECT_FALSE(platform::PathExists(In("tree")));
  // Nothing there is no failure.
  EXPECT_TRUE(platform::DeleteTree(In("tree")).ok());
  EXPECT_FALSE(platform::DeleteFile(In("tree")).ok());
}

}  // namespace
