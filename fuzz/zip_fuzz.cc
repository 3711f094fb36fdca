// ExtractAll over arbitrary archive bytes into a private folder. Every write
// by name is checked before it happens (support/write_guard), so an entry
// that would escape the target folder is caught in the act; afterwards the
// folder must hold no symbolic link and its surroundings nothing new.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/support/write_guard.h"
#include "unzip/zip.h"

namespace fs = std::filesystem;

namespace {

// One folder per process: the archive and the target folder sit in it.
const fs::path& Base() {
  static fs::path base = [] {
    std::string pattern = (fs::temp_directory_path() / "zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path made = fs::canonical(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Base(), ignored);
    });
    return made;
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& base = Base();
  fs::path archive = base / "package.zip";
  fs::path target = base / "temp";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  uint32_t lastTotal = 0;
  fuzz::ArmWriteGuard(target.string());
  int result = zip::ExtractAll(archive.string(), target.string(),
                               [&](uint32_t done, uint32_t total, const std::string&) {
                                 lastTotal = total;
                                 return done <= total || total == 0;
                               });
  fuzz::DisarmWriteGuard();
  FUZZ_CHECK(result == 0 || result == 1);  // the archive exists: never "missing"
  (void)lastTotal;

  for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
    FUZZ_CHECK(entry.path() == archive || entry.path() == target);
  }
  std::error_code error;
  if (fs::exists(target)) {
    for (auto it = fs::recursive_directory_iterator(target, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      FUZZ_CHECK(!it->is_symlink());
    }
    fs::remove_all(target, error);
  }
  return 0;
}
