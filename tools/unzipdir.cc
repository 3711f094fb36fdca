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
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    tools::Print(ConsoleStream::kOutput,
                 "usage: unzipdir ARCHIVE FOLDER\n"
                 "\n"
                 "Unpacks every entry of the ZIP archive ARCHIVE into FOLDER (made when\n"
                 "missing), the way the updater unpacks its package: stored and deflated\n"
                 "entries, each checked against its CRC; an entry whose name is absolute or\n"
                 "leads out of FOLDER, or entries that share bytes, refuse the archive.\n"
                 "One progress line per percent on standard output.\n"
                 "\n"
                 "exit codes: 0 every entry was unpacked; 1 the archive could not be unpacked\n"
                 "(the reason and the entry are said); 2 bad usage.\n");
    return 0;
  }
  if (args.size() != 3) {
    tools::Print(ConsoleStream::kError,
                 "usage: unzipdir ARCHIVE FOLDER\n(unzipdir --help explains it)\n");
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
  std::string why;
  int result = zip::ExtractAll(args[1], args[2], onProgress, &why);
  if (result != 1) {
    tools::Print(ConsoleStream::kError, "unzipdir: %s could not be unpacked into %s: %s\n",
                 args[1].c_str(), args[2].c_str(), why.c_str());
    return 1;
  }
  return 0;
}
