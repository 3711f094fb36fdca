#include "unzip/zip.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "platform/fs.h"
#include "tests/support/test_util.h"
#include "unzip/extract_steps.h"
#include "unzip/zip_reader.h"

namespace fs = std::filesystem;

namespace {

// Archives are written by a few lines of Python over this builder, which puts
// every header field in the test's hands (bad CRCs, lying sizes, broken
// directory records, extra fields).
const char* const kBuilder = R"PY(
import struct, sys, zlib
def dos(y=2020, mo=5, d=17, h=10, mi=30, s=20):
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)
def ut(flags, *times):
    data = bytes([flags]) + b''.join(struct.pack('<i', t) for t in times)
    return struct.pack('<HH', 0x5455, len(data)) + data
def build(path, entries, declared=None, broken_record=None):
    out = bytearray(); cd = bytearray()
    for i, e in enumerate(entries):
        name = e['name'].encode('utf-8') if isinstance(e['name'], str) else e['name']
        data = e.get('data', b'')
        method = e.get('method', 8)
        if method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15); comp = c.compress(data) + c.flush()
        else:
            comp = data
        crc = e.get('crc', zlib.crc32(data))
        usize = e.get('usize', len(data)); csize = len(comp)
        desc = e.get('descriptor', False)
        flags = e.get('flags', 0) | (8 if desc else 0)
        t = e.get('time', dos())
        lextra = e.get('lextra', b''); cextra = e.get('cextra', b'')
        # An entry with an 'offset' writes no local header: its directory
        # record points at bytes already in the archive.
        offset = e.get('offset', len(out))
        lc, lcs, lus = (0, 0, 0) if desc else (crc, csize, usize)
        if 'offset' not in e:
            out += struct.pack('<IHHHIIIIHH', 0x04034b50, 20, flags, method, t, lc, lcs, lus,
                               len(name), len(lextra)) + name + lextra + comp
        if desc and 'offset' not in e:
            out += struct.pack('<IIII', 0x08074b50, crc, csize, usize)
        ccs, cus = e.get('cd_sizes', (csize, usize))
        rec = struct.pack('<IHHHHIIIIHHHHHII', 0x02014b50, e.get('made_by', 0x031e), 20, flags,
                          method, t, crc, ccs, cus, len(name), len(cextra), 0, 0, 0,
                          e.get('attr', 0o100644 << 16), offset) + name + cextra
        if broken_record == i:
            rec = b'PK\x09\x09' + rec[4:]
        cd += rec
    n = len(entries) if declared is None else declared
    cdoff = len(out); out += cd
    out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n, n, len(cd), cdoff, 0)
    open(path, 'wb').write(out)
)PY";

// Unix seconds as a file time.
uint64_t FileTimeOf(int64_t unixSeconds) {
  return static_cast<uint64_t>(unixSeconds * 10000000 + 116444736000000000LL);
}

// 2020-05-17 10:30:20, the builder's default DOS time, read as UTC.
constexpr int64_t kDefaultDosUnix = 1589711420;

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = tmp_.path();
    ASSERT_FALSE(sandbox_.empty());
    fs::create_directories(sandbox_ / "outside");
    Write(Path("outside/keep"), "precious");
    archive_ = Path("archive.zip");
    target_ = Path("target");
  }

  std::string Path(const std::string& name) const { return (sandbox_ / name).string(); }
  std::string InTarget(const std::string& name) const { return target_ + "/" + name; }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs `body` after the builder; `archive` and `sandbox` name the paths.
  void Python(const std::string& body) {
    std::string script = Path("make.py");
    Write(script,
          std::string(kBuilder) + "archive = sys.argv[1]\nsandbox = sys.argv[2]\n" + body + "\n");
    std::string command =
        "/usr/bin/python3 '" + script + "' '" + archive_ + "' '" + sandbox_.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << body;
    fs::remove(script);
  }

  // Every path in the sandbox outside the target folder, with file contents.
  std::set<std::string> Outside() const {
    std::set<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(sandbox_); it != fs::end(it); ++it) {
      std::string path = it->path().string();
      if (path == target_) {
        it.disable_recursion_pending();
        continue;
      }
      std::string item = path;
      if (it->is_regular_file() && !it->is_symlink()) item += "=" + Read(path);
      seen.insert(item);
    }
    return seen;
  }

  // ExtractAll, checking that nothing outside the target folder changed.
  int Extract(const zip::ProgressHandler& onProgress = {}) {
    std::set<std::string> before = Outside();
    int result = zip::ExtractAll(archive_, target_, onProgress);
    EXPECT_EQ(Outside(), before) << "something outside the target folder changed";
    return result;
  }

  std::vector<std::string> TargetTree() const {
    std::vector<std::string> names;
    if (!fs::exists(target_)) return names;
    for (const auto& item : fs::recursive_directory_iterator(target_)) {
      names.push_back(fs::relative(item.path(), target_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempDir tmp_;
  fs::path sandbox_;
  std::string archive_;
  std::string target_;
};

TEST_F(ZipTest, UnpacksStoredDeflatedEmptyAndDescriptorEntries) {
  Python(R"(
big = bytes((i * 7 + i // 251) % 256 for i in range(100000))
build(archive, [
  {'name': 'dir/', 'attr': (0o40755 << 16) | 0x10, 'method': 0},
  {'name': 'dir/stored.bin', 'data': big, 'method': 0},
  {'name': 'dir/deflated.txt', 'data': b'hello ' * 5000},
  {'name': 'empty', 'data': b''},
  {'name': 'dir\\descriptor.txt', 'data': b'streamed ' * 3000, 'descriptor': True},
  {'name': 'tool', 'data': b'#!/bin/sh\n', 'attr': 0o100755 << 16},
])
)");
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> reports;
  EXPECT_EQ(Extract([&](uint32_t done, uint32_t total, const std::string& path) {
              reports.emplace_back(done, total, path);
              return true;
            }),
            1);
  EXPECT_EQ(Read(InTarget("dir/deflated.txt")), [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "hello ";
    return s;
  }());
  EXPECT_EQ(fs::file_size(InTarget("dir/stored.bin")), 100000u);
  EXPECT_EQ(fs::file_size(InTarget("empty")), 0u);
  EXPECT_EQ(fs::file_size(InTarget("dir/descriptor.txt")), 27000u);
  EXPECT_NE(fs::status(InTarget("tool")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(InTarget("empty")).permissions() & fs::perms::owner_exec, fs::perms::none);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_tuple(1u, 6u, InTarget("dir/")));
  EXPECT_EQ(reports.back(), std::make_tuple(6u, 6u, InTarget("tool")));
}

TEST_F(ZipTest, ArchiveMadeByPythonZipfile) {
  Python(R"(
import zipfile, io
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(archive, 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('a/b/c.txt', 'deep ' * 1000)
        z.writestr(zipfile.ZipInfo('a/'), '')
        z.writestr('top.txt', 'top')
)");
  // Python lists the file before its folder entry: the file's folders are
  // made for it, and the folder entry later finds them there.
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(TargetTree(), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "top.txt"}));

  fs::remove(archive_);
  Python(R"(
import zipfile
with zipfile.ZipFile(archive, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo('a/'), '')
    z.writestr(zipfile.ZipInfo('a/b/'), '')
    z.writestr('a/b/c.txt', 'deep ' * 1000)
    z.writestr('top.txt', 'top')
)");
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(TargetTree(), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "top.txt"}));
  EXPECT_EQ(Read(InTarget("top.txt")), "top");
}

TEST_F(ZipTest, FilesWithoutFolderEntriesGetTheirFolders) {
  Python(R"(
build(archive, [{'name': 'first.txt', 'data': b'1'}, {'name': 'sub/deep/second.txt', 'data': b'2'},
                {'name': 'sub\\third.txt', 'data': b'3'}])
)");
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(TargetTree(), (std::vector<std::string>{"first.txt", "sub", "sub/deep",
                                                    "sub/deep/second.txt", "sub/third.txt"}));
  EXPECT_EQ(Read(InTarget("sub/deep/second.txt")), "2");

  // A file in the way of a folder stops there.
  fs::remove_all(target_);
  Python(R"(
build(archive, [{'name': 'sub', 'data': b'1'}, {'name': 'sub/second.txt', 'data': b'2'}])
)");
  EXPECT_EQ(Extract(), 0);
  EXPECT_EQ(TargetTree(), (std::vector<std::string>{"sub"}));
}

TEST_F(ZipTest, UnreadableDirectoryRecordInTheMiddleIsAFailure) {
  Python(R"(
build(archive, [{'name': 'one', 'data': b'1'}, {'name': 'two', 'data': b'2'},
                {'name': 'three', 'data': b'3'}], broken_record=1)
)");
  EXPECT_EQ(Extract(), 0);
  EXPECT_EQ(TargetTree(), (std::vector<std::string>{"one"}));

  // Declaring more entries than the directory holds is the same damage.
  fs::remove_all(target_);
  Python("build(archive, [{'name': 'one', 'data': b'1'}], declared=2)");
  EXPECT_EQ(Extract(), 0);
}

TEST_F(ZipTest, ReadOnlyFileIsReplacedAndEndsNormal) {
  fs::create_directories(target_);
  Write(InTarget("app.cfg"), "old");
  fs::permissions(InTarget("app.cfg"), fs::perms::owner_read | fs::perms::group_read);
  // A hard link to a file outside must not carry the new bytes out there.
  fs::create_hard_link(Path("outside/keep"), InTarget("linked"));
  Python(R"(
build(archive, [{'name': 'app.cfg', 'data': b'new', 'attr': (0o100444 << 16) | 1},
                {'name': 'linked', 'data': b'replaced'}])
)");
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(Read(InTarget("app.cfg")), "new");
  EXPECT_NE(fs::status(InTarget("app.cfg")).permissions() & fs::perms::owner_write,
            fs::perms::none);
  EXPECT_EQ(Read(InTarget("linked")), "replaced");
  EXPECT_EQ(Read(Path("outside/keep")), "precious");
}

TEST_F(ZipTest, NotAnArchiveOrMissing) {
  struct Case {
    const char* what;
    std::string content;
  };
  std::string localHeaderOnly = std::string("PK\x03\x04", 4) + std::string(20, '\0');
  std::vector<Case> cases = {
      {"shorter than 32 bytes", localHeaderOnly},
      {"no local header signature", std::string(100, 'x')},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    Write(archive_, c.content);
    EXPECT_EQ(Extract(), 0) << c.what;
  }
  Python("build(archive, [])");
  EXPECT_EQ(Extract(), 0) << "no entries";
  EXPECT_FALSE(zip::IsZipFile(archive_));

  fs::remove(archive_);
  int reports = 0;
  EXPECT_EQ(zip::ExtractAll(archive_, target_,
                            [&](uint32_t done, uint32_t total, const std::string&) {
                              EXPECT_EQ(done, 0u);
                              EXPECT_EQ(total, 0u);
                              ++reports;
                              return true;
                            }),
            -1);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(zip::ExtractAll("", target_), -1);
  Python("build(archive, [{'name': 'x', 'data': b'x'}])");
  EXPECT_EQ(zip::ExtractAll(archive_, ""), -1);
  EXPECT_EQ(zip::ExtractAll(Path("outside"), target_), -1) << "a folder is no archive";
}

TEST_F(ZipTest, DeepMissingTargetIsCreated) {
  target_ = Path("a/b/c/d");
  Python("build(archive, [{'name': 'f', 'data': b'x'}])");
  EXPECT_EQ(zip::ExtractAll(archive_, target_), 1);
  EXPECT_EQ(Read(InTarget("f")), "x");

  // A file in the way of the target cannot become a folder.
  Write(Path("blocker"), "");
  target_ = Path("blocker/sub");
  EXPECT_EQ(Extract(), 0);
}

TEST_F(ZipTest, UnsafeNamesAreRefusedAndNothingLeavesTheTarget) {
  std::vector<std::string> names = {
      "..",
      "../escaped",
      "ok/../../escaped",
      "a\\..\\..\\escaped",
      "..\\escaped",
      "/ABS/escaped",  // ABS is replaced by the sandbox path below
      "\\ABS\\escaped",
      "C:escaped",
      "C:\\escaped",
      "a//b",
      "a\\\\b",
  };
  for (std::string name : names) {
    if (size_t at = name.find("ABS"); at != std::string::npos) {
      std::string absolute = sandbox_.string().substr(1);
      if (name[0] == '\\') {
        for (char& c : absolute) {
          if (c == '/') c = '\\';
        }
      }
      name.replace(at, 3, absolute);
    }
    fs::remove_all(target_);
    // The name goes through the command line, so that it arrives byte for byte.
    std::string script = Path("make.py");
    Write(script,
          std::string(kBuilder) +
              "build(sys.argv[1], [{'name': 'fine', 'data': b'1'},\n"
              "  {'name': sys.argv[2].encode('utf-8', 'surrogateescape'), 'data': b'x'}])\n");
    std::string command = "/usr/bin/python3 '" + script + "' '" + archive_ + "' '" + name + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(script);
    EXPECT_EQ(Extract(), 0) << name;
    EXPECT_EQ(TargetTree(), (std::vector<std::string>{"fine"})) << name;
    EXPECT_FALSE(fs::exists(Path("escaped"))) << name;
  }
}

TEST_F(ZipTest, NameRules) {
  struct Case {
    std::string name;
    bool accepted;
    std::string relative;
  };
  std::vector<Case> cases = {
      {"a.txt", true, "a.txt"},
      {"dir/", true, "dir/"},
      {"dir\\sub\\f", true, "dir/sub/f"},
      {"./f", true, "./f"},
      {"a..b/..c", true, "a..b/..c"},
      {"ab:c", true, "ab:c"},
      {"x:y", false, ""},
      {"", false, ""},
      {"..", false, ""},
      {"a/../b", false, ""},
      {"a/..", false, ""},
      {"/a", false, ""},
      {"\\a", false, ""},
      {"C:a", false, ""},
      {"a//b", false, ""},
      {"//", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  for (const Case& c : cases) {
    std::string relative;
    EXPECT_EQ(zip::EntryPathBelow(c.name, relative), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(relative, c.relative) << c.name;
    }
  }
}

TEST_F(ZipTest, SymbolicLinksNeverLeadOutside) {
  // A link entry becomes a plain file holding the link text; the entry that
  // then tries to go through it finds a file, not a folder.
  Python(R"(
import os
build(archive, [
  {'name': 'link', 'data': os.path.join(sandbox, 'outside').encode(), 'attr': 0o120777 << 16},
  {'name': 'link/keep', 'data': b'overwritten'},
])
)");
  EXPECT_EQ(Extract(), 0);
  EXPECT_FALSE(fs::is_symlink(InTarget("link")));
  EXPECT_EQ(Read(InTarget("link")), Path("outside"));

  // Links already in the target folder are not followed either.
  fs::remove_all(target_);
  fs::create_directories(target_);
  fs::create_directory_symlink(Path("outside"), InTarget("dirlink"));
  fs::create_symlink(Path("outside/keep"), InTarget("filelink"));
  Python("build(archive, [{'name': 'filelink', 'data': b'mine'}])");
  EXPECT_EQ(Extract(), 1);
  EXPECT_FALSE(fs::is_symlink(InTarget("filelink")));
  EXPECT_EQ(Read(InTarget("filelink")), "mine");

  for (const char* entries : {
           "[{'name': 'dirlink/keep', 'data': b'x'}]",
           "[{'name': 'dirlink/new', 'data': b'x'}]",
           "[{'name': 'dirlink/', 'attr': 0x10}, {'name': 'dirlink/new', 'data': b'x'}]",
           "[{'name': 'dirlink/sub/', 'attr': 0x10}]",
       }) {
    Python(std::string("build(archive, ") + entries + ")");
    EXPECT_EQ(Extract(), 0) << entries;
  }
  EXPECT_TRUE(fs::is_symlink(InTarget("dirlink")));
}

TEST_F(ZipTest, DamagedEntriesFailAndLeaveNoFile) {
  struct Case {
    const char* what;
    const char* entry;
  };
  std::vector<Case> cases = {
      {"bad CRC, deflated", "{'name': 'bad', 'data': b'abc' * 1000, 'crc': 1234}"},
      {"bad CRC, stored", "{'name': 'bad', 'data': b'abc' * 1000, 'method': 0, 'crc': 1234}"},
      {"size larger than the data", "{'name': 'bad', 'data': b'abc' * 1000, 'usize': 3100}"},
      {"size smaller than the data", "{'name': 'bad', 'data': b'abc' * 1000, 'usize': 2000}"},
      {"stored size larger", "{'name': 'bad', 'data': b'abc' * 1000, 'method': 0, 'usize': 3001}"},
      {"truncated deflate stream", "{'name': 'bad', 'data': b'', 'method': 8, 'usize': 50}"},
      {"needs ZIP64",
       "{'name': 'bad', 'data': b'abc', 'method': 0, 'cd_sizes': (0xFFFFFFFF, 0xFFFFFFFF), "
       "'cextra': struct.pack('<HHQQ', 1, 16, 3, 3)}"},
      {"ZIP64 field with small sizes",
       "{'name': 'bad', 'data': b'abc', 'method': 0, 'cextra': struct.pack('<HHQ', 1, 8, 0)}"},
      {"encrypted", "{'name': 'bad', 'data': b'abc', 'flags': 1}"},
      {"unknown method", "{'name': 'bad', 'data': b'abc', 'method': 99}"},
      // The library reads such an entry as raw bytes, with no CRC check.
      {"bzip2 the size of its data", "{'name': 'bad', 'data': b'abc' * 1000, 'method': 12}"},
  };
  for (const Case& c : cases) {
    fs::remove_all(target_);
    fs::create_directories(target_);
    Python(std::string("build(archive, [{'name': 'good', 'data': b'ok'}, ") + c.entry + "])");

    zip::ZipReader reader;
    ASSERT_EQ(reader.Open(archive_), zip::kZipOk) << c.what;
    EXPECT_EQ(reader.UnpackToFile(1, target_, "bad"), zip::kZipDataFailed) << c.what;
    EXPECT_FALSE(fs::exists(InTarget("bad"))) << c.what;
    reader.Close();

    EXPECT_EQ(Extract(), 0) << c.what;
    EXPECT_EQ(TargetTree(), (std::vector<std::string>{"good"})) << c.what;
  }
}

// A file-size limit makes a write fail part-way, as a full disk would.
TEST_F(ZipTest, FailedWriteIsADataFailureAndLeavesNoFile) {
  Python("build(archive, [{'name': 'big', 'data': bytes(range(256)) * 400}])");
  fs::create_directories(target_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{40000, 40000};
    setrlimit(RLIMIT_FSIZE, &limit);
    zip::ZipReader reader;
    if (reader.Open(archive_) != zip::kZipOk) _exit(2);
    _exit(reader.UnpackToFile(0, target_, "big") == zip::kZipDataFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(TargetTree().empty());
}

TEST_F(ZipTest, ReaderResultCodes) {
  zip::ZipReader reader;
  zip::ZipEntry entry;
  EXPECT_EQ(reader.GetEntry(0, entry), zip::kZipNotOpen);
  EXPECT_EQ(reader.UnpackToFile(0, target_, "x"), zip::kZipNotOpen);
  EXPECT_EQ(reader.Close(), zip::kZipNotOpen);
  EXPECT_EQ(reader.Open(Path("missing.zip")), zip::kZipOpenFailed);
  Write(Path("junk.zip"), std::string(200, 'j'));
  EXPECT_EQ(reader.Open(Path("junk.zip")), zip::kZipOpenFailed);

  Python(R"(
build(archive, [{'name': 'd/', 'attr': 0x10}, {'name': 'd/f', 'data': b'data'},
                {'name': 'g', 'data': b'gg'}])
)");
  ASSERT_EQ(reader.Open(archive_), zip::kZipOk);
  EXPECT_EQ(reader.Open(archive_), zip::kZipAlreadyOpen);
  EXPECT_EQ(reader.DeclaredEntries(), 3u);
  EXPECT_EQ(reader.GetEntry(3, entry), zip::kZipBadArgument);
  // Backwards and forwards through the directory.
  ASSERT_EQ(reader.GetEntry(2, entry), zip::kZipOk);
  EXPECT_EQ(entry.name, "g");
  ASSERT_EQ(reader.GetEntry(0, entry), zip::kZipOk);
  EXPECT_EQ(entry.name, "d/");
  EXPECT_TRUE(entry.IsDirectory());
  ASSERT_EQ(reader.GetEntry(1, entry), zip::kZipOk);
  EXPECT_EQ(entry.index, 1u);
  EXPECT_EQ(entry.uncompressedSize, 4u);
  EXPECT_FALSE(entry.IsDirectory());

  fs::create_directories(target_);
  EXPECT_EQ(reader.UnpackToFile(0, target_, "d"), zip::kZipOk);  // folders are not its job
  EXPECT_FALSE(fs::exists(InTarget("d")));
  EXPECT_EQ(reader.UnpackToFile(1, target_, "d/f"), zip::kZipOpenFailed);  // no folder yet
  EXPECT_EQ(reader.UnpackToFile(2, InTarget("whole")), zip::kZipOk);
  EXPECT_EQ(Read(InTarget("whole")), "gg");
  EXPECT_EQ(reader.UnpackToFile(9, target_, "x"), zip::kZipBadArgument);
  EXPECT_EQ(reader.Close(), zip::kZipOk);
}

TEST_F(ZipTest, AttributeRule) {
  using namespace platform;
  struct Case {
    uint32_t external;
    bool unix;
    uint32_t attributes;
  };
  const uint32_t ownerWrite = 1u << 23;
  std::vector<Case> cases = {
      {0, false, kAttrNormal | kAttrReadOnly},  // DOS-made, no Unix write bit
      {ownerWrite, false, kAttrNormal},
      {0x10, false, kAttrDirectory | kAttrNormal | kAttrReadOnly},
      {0x10, true, kAttrDirectory | kAttrNormal | kAttrReadOnly},  // Unix-made, no file type
      {(040755u << 16), true, kAttrDirectory | kAttrNormal},
      {(040755u << 16) | 0x10, true, kAttrDirectory | kAttrNormal},
      {(0100644u << 16) | 0x10, true, kAttrNormal},  // the Unix type decides
      {(040755u << 16), false, kAttrNormal},         // elsewhere the DOS bit does
      {ownerWrite | 0x20, false, kAttrNormal | kAttrArchive},
      {ownerWrite | 0x02, false, kAttrNormal | kAttrHidden},
      {ownerWrite | 0x04, false, kAttrNormal | kAttrSystem},
      {ownerWrite | 0x01, false, kAttrNormal | kAttrReadOnly},
      {(0100444u << 16), true, kAttrNormal | kAttrReadOnly},
      // Links, sockets, devices and pipes are plain files, never folders.
      {(0120777u << 16), true, kAttrNormal},
      {(0140755u << 16), true, kAttrNormal},
      {(0060644u << 16), true, kAttrNormal},
      {(0020644u << 16), true, kAttrNormal},
      {(0010644u << 16), true, kAttrNormal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zip::AttributesFromExternal(c.external, c.unix), c.attributes)
        << std::hex << c.external << " unix " << c.unix;
  }
}

TEST_F(ZipTest, EntriesOfOtherUnixTypesKeepTheirData) {
  Python(R"(
build(archive, [
  {'name': 'socket', 'data': b'sock', 'attr': 0o140755 << 16},
  {'name': 'block', 'data': b'blk', 'attr': 0o060644 << 16},
  {'name': 'pipe', 'data': b'fifo', 'attr': 0o010644 << 16},
  {'name': 'dosmade', 'data': b'dos', 'attr': 0o040755 << 16, 'made_by': 0x0014},
])
)");
  EXPECT_EQ(Extract(), 1);
  EXPECT_EQ(Read(InTarget("socket")), "sock");
  EXPECT_EQ(Read(InTarget("block")), "blk");
  EXPECT_EQ(Read(InTarget("pipe")), "fifo");
  EXPECT_EQ(Read(InTarget("dosmade")), "dos");
  EXPECT_TRUE(fs::is_regular_file(InTarget("socket")));
}

TEST_F(ZipTest, OverlappingEntriesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    const char* entries;
  };
  std::vector<Case> cases = {
      {"two records, one local header",
       "[{'name': 'a', 'data': b'bomb' * 5000},"
       " {'name': 'b', 'data': b'bomb' * 5000, 'offset': 0}, {'name': 'f', 'data': b'x'}]"},
      {"a local header inside another entry's data",
       "[{'name': 'a', 'method': 0, 'data': struct.pack('<IHHHIIIIHH', 0x04034b50, 20, 0, 0,"
       " dos(), zlib.crc32(b'inner'), 5, 5, 1, 0) + b'binner'},"
       " {'name': 'b', 'method': 0, 'data': b'inner', 'offset': 31}]"},
  };
  for (const Case& c : cases) {
    fs::remove_all(target_);
    Python(std::string("build(archive, ") + c.entries + ")");
    EXPECT_EQ(Extract(), 0) << c.what;
    EXPECT_TRUE(TargetTree().empty()) << c.what;
  }
}

TEST_F(ZipTest, TimesFromDosAndExtendedTimestamp) {
  const int64_t mtime = 1300000000, atime = 1310000000, ctime = 1320000000;
  Python(
      "build(archive, [{'name': 'dos', 'data': b'1'},\n"
      "  {'name': 'all', 'data': b'2', 'cextra': ut(7, " +
      std::to_string(mtime) + ", " + std::to_string(atime) + ", " + std::to_string(ctime) +
      ")},\n"
      "  {'name': 'mtime', 'data': b'3', 'cextra': struct.pack('<HHI', 0x7075, 4, 0) + ut(1, " +
      std::to_string(mtime) +
      ")},\n"
      "  {'name': 'short', 'data': b'4', 'cextra': ut(7, " +
      std::to_string(mtime) +
      ")},\n"
      "  {'name': 'past', 'data': b'5', 'cextra': struct.pack('<HHB', 0x5455, 9, 3) + "
      "struct.pack('<i', " +
      std::to_string(mtime) + ")},\n" +
      "  {'name': 'tiny', 'data': b'6', 'cextra': b'UT\\x01\\x00'},\n" + "])");
  zip::ZipReader reader;
  ASSERT_EQ(reader.Open(archive_), zip::kZipOk);
  struct Expect {
    uint32_t index;
    int64_t modification, access, creation;
  };
  const int64_t d = kDefaultDosUnix;
  std::vector<Expect> expected = {
      {0, d, d, d},     {1, mtime, atime, ctime}, {2, mtime, d, d},  // after an unrelated field
      {3, mtime, d, d},  // flags promise three times, the data holds one
      {4, mtime, d, d},  // field length runs past the extra area
      {5, d, d, d},      // shorter than 5 bytes: not walked
  };
  for (const Expect& e : expected) {
    zip::ZipEntry entry;
    ASSERT_EQ(reader.GetEntry(e.index, entry), zip::kZipOk);
    EXPECT_EQ(entry.modificationTime, FileTimeOf(e.modification)) << entry.name;
    EXPECT_EQ(entry.accessTime, FileTimeOf(e.access)) << entry.name;
    EXPECT_EQ(entry.creationTime, FileTimeOf(e.creation)) << entry.name;
  }
  reader.Close();

  EXPECT_EQ(Extract(), 1);
  auto unixTime = [](const std::string& path) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch())
        .count();
  };
  EXPECT_EQ(unixTime(InTarget("all")), mtime);
  EXPECT_EQ(unixTime(InTarget("dos")), kDefaultDosUnix);
}

TEST_F(ZipTest, CancelFromTheProgressHandlerStopsWithSuccess) {
  Python("build(archive, [{'name': 'a', 'data': b'1'}, {'name': 'b', 'data': b'2'}])");
  EXPECT_EQ(Extract([](uint32_t, uint32_t, const std::string&) { return false; }), 1);
  EXPECT_EQ(TargetTree(), (std::vector<std::string>{"a"}));
}

TEST_F(ZipTest, DamagedArchivesNeverCrashOrEscape) {
  Python(R"(
build(archive, [{'name': 'd/', 'attr': 0x10}, {'name': 'd/a.txt', 'data': b'alpha ' * 300},
                {'name': 'b.bin', 'data': bytes(range(256)) * 4, 'method': 0},
                {'name': 'c', 'data': b'gamma', 'cextra': ut(1, 1300000000)}])
)");
  const std::string original = Read(archive_);
  std::vector<std::string> damaged;
  for (size_t cut = 0; cut < original.size(); cut += 5) damaged.push_back(original.substr(0, cut));
  for (size_t at = 0; at < original.size(); at += 3) {
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string bytes = original;
      bytes[at] = static_cast<char>(bytes[at] ^ flip);
      damaged.push_back(bytes);
    }
  }
  std::set<std::string> before = Outside();
  int failures = 0;
  for (const std::string& bytes : damaged) {
    Write(archive_, bytes);
    fs::remove_all(target_);
    int result = zip::ExtractAll(archive_, target_);
    EXPECT_TRUE(result == 0 || result == 1);
    failures += result == 0;
  }
  Write(archive_, original);
  std::set<std::string> after = Outside();
  EXPECT_EQ(after, before);
  EXPECT_GT(failures, 0);
}

}  // namespace
