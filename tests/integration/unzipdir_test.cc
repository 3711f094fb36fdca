// The `unzipdir` command: a refused archive says why and names the entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using testing_support::RunResult;

// Writes the archives of the cases below into `folder` with Python's zipfile.
void MakeArchives(const std::string& folder) {
  const char* script =
      "import sys, zipfile\n"
      "d = sys.argv[1]\n"
      "with zipfile.ZipFile(d + '/crc.zip', 'w') as z:\n"
      "    z.writestr('data/bad.bin', b'A' * 1000)\n"
      "raw = bytearray(open(d + '/crc.zip', 'rb').read())\n"
      "at = raw.index(b'A' * 1000)\n"
      "raw[at + 500] = ord('B')\n"
      "open(d + '/crc.zip', 'wb').write(bytes(raw))\n"
      "with zipfile.ZipFile(d + '/unsafe.zip', 'w') as z:\n"
      "    z.writestr('ok.txt', b'fine')\n"
      "    z.writestr('../evil.txt', b'out')\n"
      "with zipfile.ZipFile(d + '/lzma.zip', 'w', zipfile.ZIP_LZMA) as z:\n"
      "    z.writestr('packed.txt', b'x' * 100)\n"
      "open(d + '/text.zip', 'wb').write(b'just some text, not an archive at all\\n')\n";
  RunResult made = testing_support::RunProgram({"/usr/bin/python3", "-c", script, folder});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
}

TEST(UnzipdirCommand, SaysWhyAnArchiveIsRefused) {
  const std::string program = std::string(TEST_BINARY_DIR) + "/unzipdir";
  testing_support::TempDir folder;
  std::string archives = folder.Folder("archives");
  MakeArchives(archives);
  struct Case {
    const char* archive;
    const char* said;
  };
  const Case cases[] = {
      {"crc.zip", "data/bad.bin: bad CRC"},
      {"unsafe.zip", "unsafe entry name ../evil.txt"},
      {"lzma.zip", "packed.txt: unsupported compression method 14"},
      {"text.zip", "is not a ZIP archive"},
      {"missing.zip", "no file "},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::string target = folder.path() + "/target" + std::to_string(++runs);
    RunResult run = testing_support::RunProgram({program, archives + "/" + c.archive, target});
    EXPECT_EQ(run.exitCode, 1) << run.errors;
    EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
  }
  // A file where the folder should be: the system's reason for the folder.
  testing_support::WriteFile(folder.path() + "/plain", "x");
  RunResult blocked = testing_support::RunProgram(
      {program, archives + "/unsafe.zip", folder.path() + "/plain/sub"});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_NE(blocked.errors.find("create folder " + folder.path() + "/plain/sub: Not a directory"),
            std::string::npos)
      << blocked.errors;

  RunResult help = testing_support::RunProgram({program, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: unzipdir ARCHIVE FOLDER"), std::string::npos);
  EXPECT_EQ(testing_support::RunProgram({program}).exitCode, 2);
}

}  // namespace
