// unzipdir ARCHIVE FOLDER: unpacks every entry of a ZIP archive into a folder,
// the way the updater unpacks its package. Exit code 0 when every entry was
// unpacked, 1 otherwise.
#include <cstdio>
#include <string>

#include "unzip/zip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unzipdir ARCHIVE FOLDER\n");
    return 2;
  }
  // One line per percent step keeps the output short for large archives.
  int shown = -1;
  auto onProgress = [&shown](uint32_t done, uint32_t total, const std::string& path) {
    int percent = total == 0 ? 0 : static_cast<int>(static_cast<double>(done) * 100.0 / total);
    if (percent != shown) {
      shown = percent;
      std::fprintf(stdout, "%3d%% %u/%u %s\n", percent, done, total, path.c_str());
    }
    return true;
  };
  int result = zip::ExtractAll(argv[1], argv[2], onProgress);
  if (result != 1) {
    std::fprintf(stderr, "unzipdir: %s could not be unpacked into %s (result %d)\n", argv[1],
                 argv[2], result);
    return 1;
  }
  return 0;
}
