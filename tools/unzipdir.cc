// unzipdir ARCHIVE FOLDER: unpacks every entry of a ZIP archive into a folder,
// the way the updater unpacks its package. Exit code 0 when every entry was
// unpacked, 1 otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tools/console_print.h"
#include "unzip/zip.h"

using platform::ConsoleStream;

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (args.size() != 3) {
    tools::Print(ConsoleStream::kError, "usage: unzipdir ARCHIVE FOLDER\n");
    return 2;
  }
  // One line per percent step keeps the output short for large archives.
  int shown = -1;
  auto onProgress = [&shown](uint32_t done, uint32_t total, const std::string& path) {
    int percent = total == 0 ? 0 : static_cast<int>(static_cast<double>(done) * 100.0 / total);
    if (percent != shown) {
      shown = percent;
      tools::Print(ConsoleStream::kOutput, "%3d%% %u/%u %s\n", percent, done, total, path.c_str());
    }
    return true;
  };
  int result = zip::ExtractAll(args[1], args[2], onProgress);
  if (result != 1) {
    tools::Print(ConsoleStream::kError, "unzipdir: %s could not be unpacked into %s (result %d)\n",
                 args[1].c_str(), args[2].c_str(), result);
    return 1;
  }
  return 0;
}
