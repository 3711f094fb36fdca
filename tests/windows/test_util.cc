// The folder and file helpers of test_util.h for the Windows test programs
// (the rest of test_util.h, the launcher and the ports, is POSIX-only and not
// built there; ReadFile and SnapshotTree are in tree_snapshot.cc, PatternBytes
// in pattern_bytes.cc).
#include "tests/support/test_util.h"

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // A name from the process id, the tick count and a counter, created with
  // create_directory so that an existing one is never reused.
  static unsigned counter = 0;
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        base / ("test." + std::to_string(GetCurrentProcessId()) + "." +
                std::to_string(GetTickCount64()) + "." + std::to_string(counter++));
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::Folder(const std::string& name) const {
  std::string folder = path_ + "/" + name;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_support
