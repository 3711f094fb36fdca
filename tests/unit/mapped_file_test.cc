#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string RandomSuffix() {
  std::random_device random;
  return std::to_string(random()) + "_" + std::to_string(random());
}

// A private folder from the standard library: this test also runs on Windows,
// where the shared test library (POSIX processes and servers) is not built.
class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("mapped_file_test_" + RandomSuffix())).string();
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string dir_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MappedFileTest, WritesReachTheFileAfterPagesAreReleased) {
  std::string path = dir_ + "/f.bin";
  const int64_t size = 3 * 4096 + 100;
  platform::MappedFile file;
  ASSERT_EQ(platform::CreateMappedFile(path, size, file), platform::CreateFileResult::kOk);
  ASSERT_NE(file.view, nullptr);
  EXPECT_EQ(file.size, size);
  for (int64_t i = 0; i < size; ++i) file.view[i] = static_cast<char>('a' + i % 26);
  // Released in uneven pieces, the last one running to the end of the file.
  platform::ReleaseWrittenPages(file, 0, 5000);
  platform::ReleaseWrittenPages(file, 5000, size - 5000);
  // A released page that is written again still keeps both writes.
  file.view[4096] = 'Z';
  platform::CloseMappedFile(file);
  EXPECT_EQ(file.view, nullptr);

  std::string bytes = ReadAll(path);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), size);
  for (int64_t i = 0; i < size; ++i) {
    char want = i == 4096 ? 'Z' : static_cast<char>('a' + i % 26);
    ASSERT_EQ(bytes[i], want) << "at " << i;
  }
}

TEST_F(MappedFileTest, PositionedWritesShowInTheViewAndReachTheFile) {
  std::string path = dir_ + "/w.bin";
  const int64_t size = 2 * 4096 + 10;
  platform::MappedFile file;
  ASSERT_EQ(platform::CreateMappedFile(path, size, file), platform::CreateFileResult::kOk);
  std::string head(4100, 'h');
  std::string tail(10, 't');
  EXPECT_TRUE(platform::WriteFileAt(file, 0, head.data(), 4100));
  EXPECT_TRUE(platform::WriteFileAt(file, size - 10, tail.data(), 10));
  EXPECT_EQ(file.view[4099], 'h');
  EXPECT_EQ(file.view[size - 1], 't');
  // Nothing is written past the end of the file, nor before its start.
  EXPECT_FALSE(platform::WriteFileAt(file, size - 5, tail.data(), 10));
  EXPECT_FALSE(platform::WriteFileAt(file, -1, tail.data(), 1));
  EXPECT_TRUE(platform::WriteFileAt(file, size, tail.data(), 0));
  platform::CloseMappedFile(file);
  EXPECT_FALSE(platform::WriteFileAt(file, 0, tail.data(), 1));

  std::string bytes = ReadAll(path);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), size);
  EXPECT_EQ(bytes.substr(0, 4100), head);
  EXPECT_EQ(bytes.substr(4100, size - 4110), std::string(size - 4110, '\0'));
  EXPECT_EQ(bytes.substr(size - 10), tail);
}

TEST_F(MappedFileTest, NeverReplacesAnExistingFile) {
  std::string path = dir_ + "/exists.bin";
  { std::ofstream(path) << "keep"; }
  platform::MappedFile file;
  EXPECT_EQ(platform::CreateMappedFile(path, 10, file), platform::CreateFileResult::kExists);
  EXPECT_EQ(file.view, nullptr);
  EXPECT_EQ(ReadAll(path), "keep");
}

// A work file open for writing is in use for everyone else until it is
// closed: a second OpenMappedFile is refused, a plain file never counts.
TEST_F(MappedFileTest, AnOpenWorkFileIsInUseUntilClosed) {
  std::string path = dir_ + "/work.bin";
  EXPECT_FALSE(platform::MappedFileInUse(path)) << "a missing file";
  platform::MappedFile first;
  ASSERT_EQ(platform::CreateMappedFile(path, 8192, first), platform::CreateFileResult::kOk);
  EXPECT_TRUE(platform::MappedFileInUse(path));
  platform::MappedFile second;
  platform::Status why;
  EXPECT_EQ(platform::OpenMappedFile(path, 8192, second, &why),
            platform::CreateFileResult::kFailed);
  EXPECT_EQ(second.view, nullptr);
  platform::CloseMappedFile(first);
  EXPECT_FALSE(platform::MappedFileInUse(path));

  ASSERT_EQ(platform::OpenMappedFile(path, 8192, second), platform::CreateFileResult::kOk);
  EXPECT_TRUE(platform::MappedFileInUse(path));
  platform::CloseMappedFile(second);
  EXPECT_FALSE(platform::MappedFileInUse(path));
}

TEST_F(MappedFileTest, RefusesSizesThatCannotBeMappedAndLeavesNothing) {
  platform::MappedFile file;
  EXPECT_EQ(platform::CreateMappedFile(dir_ + "/zero", 0, file),
            platform::CreateFileResult::kFailed);
  EXPECT_EQ(platform::CreateMappedFile(dir_ + "/neg", -5, file),
            platform::CreateFileResult::kFailed);
  EXPECT_EQ(platform::CreateMappedFile(dir_ + "/no/such/dir/f", 10, file),
            platform::CreateFileResult::kFailed);
  EXPECT_FALSE(fs::exists(dir_ + "/zero"));
}

TEST_F(MappedFileTest, AFullDiskFailsAtCreationAndRemovesTheFile) {
  // Far more than any disk holds (on Linux /dev/shm, a size-limited tmpfs).
  std::string folder = fs::is_directory("/dev/shm") ? std::string("/dev/shm") : dir_;
  std::string path = folder + "/mapped_file_test_" + RandomSuffix();
  platform::MappedFile file;
  EXPECT_EQ(platform::CreateMappedFile(path, int64_t{1} << 50, file),
            platform::CreateFileResult::kFailed);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
