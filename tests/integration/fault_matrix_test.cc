// Every misbehaviour the scripted servers can put on, against the `download`
// command with 1, 4 and 11 connections and against the updater. A run may
// succeed or fail, but never wrongly: success means exit 0 and a file
// identical to the server's, failure means exit 1 with an error message that
// names the cause. The updater must leave the application folder either fully
// updated or exactly as it was.
//
// A case whose pieces are not built yet (the command, the updater, a server or
// one of its faults) is skipped with the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

bool IsExecutable(const fs::path& path) {
  return access(path.c_str(), X_OK) == 0;
}

// ------------------------------------------------------------------ processes

using Child = std::unique_ptr<testing_support::BackgroundProcess>;

// Starts `argv` with stdout and stderr to `log`, stdin from /dev/null, in its
// own process group so that it and its children can be stopped together.
Child Spawn(const std::vector<std::string>& argv, const fs::path& log,
            const std::vector<std::string>& extraEnv = {}, const fs::path& cwd = {}) {
  testing_support::ChildOptions options;
  options.output = log.string();
  options.truncate = true;
  options.env = extraEnv;
  options.withoutDisplay = true;
  options.workDir = cwd.string();
  options.ownGroup = true;
  auto child = std::make_unique<testing_support::BackgroundProcess>();
  child->Start(argv, options);
  return child;
}

// The exit code, or nullopt when the child ran past `limit` (it is then
// sent `stopSignal`, given a few seconds, and killed).
std::optional<int> Wait(Child& child, std::chrono::milliseconds limit, int stopSignal = SIGKILL) {
  int code = child->Wait(static_cast<int>(limit.count()));
  if (code >= 0) return code;
  child->Signal(stopSignal);
  if (child->Wait(5000) < 0) child->Signal(SIGKILL);
  child->Stop();
  return std::nullopt;
}

// ------------------------------------------------------------------ servers

enum class Proto { kHttp, kFtp };

fs::path ServerScript(Proto proto) {
  return fs::path(TEST_SOURCE_DIR) / "servers" /
         (proto == Proto::kHttp ? "http_server.py" : "ftp_server.py");
}

// A scripted server over `root`, started with the given --fault options. It
// writes its port to a file once it listens.
class ScriptedServer {
 public:
  ScriptedServer(Proto proto, const fs::path& root, const std::vector<std::string>& faults,
                 const fs::path& work) {
    fs::path portFile = work / "port";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     ServerScript(proto).string(),
                                     "--root",
                                     root.string(),
                                     "--port-file",
                                     portFile.string(),
                                     "--log",
                                     (work / "server-commands.log").string()};
    for (const auto& f : faults) {
      argv.push_back("--fault");
      argv.push_back(f);
    }
    child_ = Spawn(argv, work / "server.log");
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      std::string text = fs::exists(portFile) ? ReadFile(portFile) : "";
      if (!text.empty() && text.back() == '\n') {
        port_ = std::atoi(text.c_str());
        return;
      }
      if (!child_->Running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ScriptedServer() { child_->Signal(SIGKILL); }
  int port() const { return port_; }

 private:
  Child child_;
  int port_ = 0;
};

// A small tmpfs over `dir`, unmounted when the value goes. Mounting needs
// root; `ok()` says whether it worked.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, size_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// ------------------------------------------------------------------ the matrix

// What a fault may lead to.
enum class Expect {
  kComplete,  // the engine is meant to get through it: exit 0, identical file
  kEither,    // exit 0 with an identical file, or exit 1 with an error message
  kFail,      // exit 1 with an error message
};

struct Fault {
  const char* name;
  Proto proto;
  // --fault options; "{offset}" becomes a random offset inside the file.
  std::vector<std::string> options;
  // Words that the server script must hold for it to know the fault.
  std::vector<std::string> needs;
  Expect expect;
  // One of these must be in an error line when the run fails (any error line
  // when empty).
  std::vector<std::string> failureTexts = {};
  size_t fileSize = 600000;
  bool fullDisk = false;
  // The server serves a second version of the file after the first request;
  // a complete file must then be one version whole, never a mix.
  bool changing = false;
  // Updater only: the disk holds the package but not what it unpacks to, so
  // the install itself runs out of room.
  bool fullAtInstall = false;
};

const std::vector<Fault>& Faults() {
  static const std::vector<Fault> faults = {
      {"HttpDropped", Proto::kHttp, {"drop-at={offset}"}, {"drop-at"}, Expect::kComplete},
      {"HttpRangeIgnored", Proto::kHttp, {"ignore-range"}, {"ignore-range"}, Expect::kComplete},
      {"HttpWrong206", Proto::kHttp, {"wrong-offset"}, {"wrong-offset"}, Expect::kEither},
      {"HttpFileChanged",
       Proto::kHttp,
       {"change-after-first"},
       {"change-after-first"},
       Expect::kEither,
       {},
       600000,
       false,
       true},
      {"HttpStalled", Proto::kHttp, {"stall"}, {"stall"}, Expect::kEither, {"超时", "失败"}},
      {"HttpEndlessHeader",
       Proto::kHttp,
       {"endless-header"},
       {"endless-header"},
       Expect::kFail,
       {"HTTP返回头部信息过长", "超时", "获得返回信息失败"}},
      // Every byte comes within the receive time-out, the header as a whole
      // does not.
      {"HttpTrickledHeader",
       Proto::kHttp,
       {"trickle-header=40"},
       {"trickle-header"},
       Expect::kFail,
       {"超时"}},
      {"HttpRedirectLoop",
       Proto::kHttp,
       {"redirect-loop"},
       {"redirect-loop"},
       Expect::kFail,
       {"重定向次数过多"}},
      {"HttpInterimAnswers", Proto::kHttp, {"interim"}, {"interim"}, Expect::kComplete},
      {"HttpLowercaseHeaders", Proto::kHttp, {"lowercase"}, {"lowercase"}, Expect::kComplete},
      {"HttpFullDisk", Proto::kHttp, {}, {}, Expect::kFail, {"创建文件错误"}, 600000, true},
      {"HttpZeroSize", Proto::kHttp, {}, {}, Expect::kEither, {}, 0},
      // Answers whose body or range cannot be the file's bytes: never saved.
      {"HttpChunkedWithLength",
       Proto::kHttp,
       {"chunked-length"},
       {"chunked-length"},
       Expect::kFail,
       {"传输编码"}},
      {"HttpTwoLengths",
       Proto::kHttp,
       {"double-length=1000"},
       {"double-length"},
       Expect::kFail,
       {"文件长度不一致"}},
      {"HttpRangeOfAnotherLength",
       Proto::kHttp,
       {"range-total=1200000"},
       {"range-total"},
       Expect::kEither,
       {"服务器上的文件已改变"}},
      {"HttpRangeWithAnotherETag",
       Proto::kHttp,
       {"range-new-etag"},
       {"range-new-etag"},
       Expect::kEither,
       {"服务器上的文件已改变"}},
      {"HttpRangeIgnoredAndDropped",
       Proto::kHttp,
       {"ignore-range", "drop-at={offset}"},
       {"ignore-range", "drop-at"},
       Expect::kComplete},
      // Replies that never end, though every byte comes in time.
      {"FtpEndlessWelcome",
       Proto::kFtp,
       {"endless-welcome"},
       {"endless-welcome"},
       Expect::kFail,
       {"返回信息过长"}},
      {"FtpEndlessLine",
       Proto::kFtp,
       {"endless-line=20"},
       {"endless-line"},
       Expect::kFail,
       {"接收数据超时"}},
      // SIZE answers that are no size of a file this engine can hold.
      {"FtpSizeNegative",
       Proto::kFtp,
       {"size-reply=-100000"},
       {"size-reply"},
       Expect::kFail,
       {"文件大小无效"}},
      {"FtpSizeOverflowing",
       Proto::kFtp,
       {"size-reply=99999999999999999999"},
       {"size-reply"},
       Expect::kFail,
       {"创建文件错误"}},
      {"FtpSizeBrokenLine",
       Proto::kFtp,
       {"size-reply=10\r0000"},
       {"size-reply"},
       Expect::kFail,
       {"文件大小无效"}},
      {"FtpNoRest", Proto::kFtp, {"no-rest"}, {"no-rest"}, Expect::kComplete},
      {"FtpRestRefusedForSegments",
       Proto::kFtp,
       {"rest-only-probe"},
       {"rest-only-probe"},
       Expect::kEither,
       {"设置断点续传位置失败"}},
      {"FtpPasvRefused", Proto::kFtp, {"pasv-refused"}, {"pasv-refused"}, Expect::kComplete},
      {"FtpDataDropped", Proto::kFtp, {"close-early={offset}"}, {"close-early"}, Expect::kComplete},
      {"FtpFullDisk", Proto::kFtp, {}, {}, Expect::kFail, {"创建文件错误"}, 600000, true},
      {"FtpZeroSize", Proto::kFtp, {}, {}, Expect::kEither, {}, 0},
      {"HttpFullDiskAtInstall", Proto::kHttp, {}, {}, Expect::kFail, {}, 600000, true, false, true},
  };
  return faults;
}

const char* kFileName = "package.zip";

fs::path Program(const char* name) {
  return fs::path(TEST_BINARY_DIR) / name;
}

// Why the pieces of `fault` are not there, or empty when they are.
std::string MissingPiece(const Fault& fault, const char* program) {
  if (!IsExecutable(Program(program))) return std::string(program) + " is not built";
  // The updater's program is a placeholder that refuses every start until
  // its start-up lands.
  if (std::string(program) == "updater" &&
      ReadFile(fs::path(TEST_SOURCE_DIR) / ".." / "updater" / "main.cc").find("Placeholder") !=
          std::string::npos) {
    return "the updater's start-up has not landed yet";
  }
  fs::path script = ServerScript(fault.proto);
  if (!fs::exists(script)) return script.filename().string() + " does not exist yet";
  std::string text = ReadFile(script);
  for (const auto& word : fault.needs)
    if (text.find(word) == std::string::npos)
      return script.filename().string() + " has no fault \"" + word + "\" yet";
  return {};
}

using testing_support::TempDir;

std::string Url(const Fault& fault, int port, const std::string& name) {
  return std::string(fault.proto == Proto::kHttp ? "http" : "ftp") +
         "://127.0.0.1:" + std::to_string(port) + "/" + name;
}

// The options with "{offset}" replaced; the seed is printed so that a failing
// run can be repeated.
std::vector<std::string> FaultOptions(const Fault& fault, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::string o : fault.options) {
    auto at = o.find("{offset}");
    if (at != std::string::npos) {
      size_t top = fault.fileSize > 2 ? fault.fileSize - 1 : 1;
      o.replace(at, 8, std::to_string(1 + rng() % top));
    }
    out.push_back(o);
  }
  return out;
}

// The error lines of a `download -v` log: "time stamp [3] text".
std::vector<std::string> ErrorLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("[3]") != std::string::npos) lines.push_back(line);
  return lines;
}

bool NamesFailure(const std::vector<std::string>& errors, const std::vector<std::string>& texts) {
  if (errors.empty()) return false;
  if (texts.empty()) return true;
  for (const auto& e : errors)
    for (const auto& t : texts)
      if (e.find(t) != std::string::npos) return true;
  return false;
}

void ServeFile(const Fault& fault, const fs::path& root, uint32_t seed, std::string* first,
               std::string* second) {
  *first = RandomBytes(fault.fileSize, seed);
  WriteFile(root / kFileName, *first);
  if (fault.changing) {
    // The server's second version, by the name its fault reads.
    *second = RandomBytes(fault.fileSize, seed + 1);
    WriteFile(root / (std::string(kFileName) + ".v2"), *second);
  }
}

std::string TestName(const Fault& fault, int connections) {
  return std::string(fault.name) + "_" + std::to_string(connections) + "Connections";
}

class DownloadMatrix : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(DownloadMatrix, EndsCompleteOrReportsTheFailure) {
  const Fault& fault = Faults()[std::get<0>(GetParam())];
  const int connections = std::get<1>(GetParam());
  std::string missing = MissingPiece(fault, "download");
  if (!missing.empty()) GTEST_SKIP() << missing;

  TempDir tmp;
  ASSERT_FALSE(fs::path(tmp.path()).empty());
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", folder kept at " +
               fs::path(tmp.path()).string());
  fs::path root = fs::path(tmp.path()) / "root";
  fs::path out = fs::path(tmp.path()) / "out";
  fs::create_directories(root);
  std::string first, second;
  ServeFile(fault, root, seed, &first, &second);

  std::optional<SmallDisk> disk;
  if (fault.fullDisk) {
    disk.emplace(out, 64 * 1024);
    if (!disk->ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  } else {
    fs::create_directories(out);
  }

  ScriptedServer server(fault.proto, root, FaultOptions(fault, seed), fs::path(tmp.path()));
  ASSERT_GT(server.port(), 0) << ReadFile(fs::path(tmp.path()) / "server.log");

  fs::path log = fs::path(tmp.path()) / "download.log";
  Child child =
      Spawn({Program("download").string(), "-v", "-q", "-n", std::to_string(connections),
             "--connect-timeout", "2", "--timeout", "1.5", "--retries", "3", "--retry-wait", "10ms",
             Url(fault, server.port(), kFileName), out.string() + "/"},
            log);
  std::optional<int> rc = Wait(child, std::chrono::seconds(90), SIGINT);
  std::string text = ReadFile(log);
  ASSERT_TRUE(rc.has_value()) << "download did not end within 90 s\n" << text;
  ASSERT_TRUE(*rc == 0 || *rc == 1) << "exit " << *rc << "\n" << text;

  // One line per case, so that a run of the matrix shows which way each
  // fault went and with which message.
  std::vector<std::string> errors = ErrorLines(text);
  std::cout << "outcome: exit " << *rc << ", " << errors.size() << " error lines"
            << (errors.empty() ? "" : "; last: " + errors.back()) << std::endl;
  if (std::getenv("FAULT_MATRIX_LOG")) std::cout << text;

  fs::path file = out / kFileName;
  if (*rc == 0) {
    EXPECT_NE(fault.expect, Expect::kFail) << "the fault was meant to fail the download\n" << text;
    ASSERT_TRUE(fs::exists(file)) << text;
    std::string got = ReadFile(file);
    bool identical = got == first || (fault.changing && got == second);
    EXPECT_TRUE(identical) << "exit 0 but the file is not the server's (" << got.size()
                           << " bytes of " << first.size() << ")\n"
                           << text;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), 1u) << "files left beside the download";
  } else {
    EXPECT_NE(fault.expect, Expect::kComplete) << "the engine is meant to get through this fault\n"
                                               << text;
    EXPECT_TRUE(NamesFailure(errors, fault.failureTexts))
        << "exit 1 without an error message naming the failure\n"
        << text;
    // Nothing that could pass for the file is left under its name.
    EXPECT_FALSE(fs::exists(file)) << text;
  }
}

std::vector<std::tuple<size_t, int>> DownloadCases() {
  std::vector<std::tuple<size_t, int>> cases;
  for (size_t i = 0; i < Faults().size(); ++i)
    if (!Faults()[i].fullAtInstall)
      for (int n : {1, 4, 11}) cases.emplace_back(i, n);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, DownloadMatrix, ::testing::ValuesIn(DownloadCases()),
                         [](const auto& info) {
                           return TestName(Faults()[std::get<0>(info.param)],
                                           std::get<1>(info.param));
                         });

// ------------------------------------------------------------------ the updater

using testing_support::Tree;

std::string Describe(const Tree& got, const Tree& want) {
  std::ostringstream out;
  for (const auto& [name, data] : got) {
    auto it = want.find(name);
    if (it == want.end())
      out << "  extra " << name << "\n";
    else if (it->second != data)
      out << "  differs " << name << "\n";
  }
  for (const auto& [name, data] : want)
    if (!got.count(name)) out << "  missing " << name << "\n";
  return out.str();
}

// Makes the package with new versions of two files, a new file and a
// sub-folder that the updater does not install. Folders get entries of
// their own before their files, as archivers write them: the extraction
// refuses a file whose folder entry is missing.
bool MakePackage(const fs::path& zip, const fs::path& work, uint32_t seed, Tree* files) {
  fs::path src = work / "pkg-src";
  (*files)["app.bin"] = RandomBytes(300000, seed);
  (*files)["readme.txt"] = "version 2\n";
  (*files)["new.txt"] = "a file the old version did not have\n";
  for (const auto& [name, data] : *files) WriteFile(src / name, data);
  WriteFile(src / "sub" / "inner.txt", "not installed\n");
  std::string script =
      "import os,sys,zipfile\n"
      "src,dst=sys.argv[1],sys.argv[2]\n"
      "with zipfile.ZipFile(dst,'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for d,_,fs in os.walk(src):\n"
      "    if d!=src: z.write(d,os.path.relpath(d,src))\n"
      "    for f in fs:\n"
      "      p=os.path.join(d,f); z.write(p,os.path.relpath(p,src))\n";
  WriteFile(work / "mkzip.py", script);
  Child child =
      Spawn({"/usr/bin/python3", (work / "mkzip.py").string(), src.string(), zip.string()},
            work / "mkzip.log");
  auto rc = Wait(child, std::chrono::seconds(30));
  return rc && *rc == 0;
}

class UpdaterMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(UpdaterMatrix, LeavesTheFolderUpdatedOrAsItWas) {
  const Fault& fault = Faults()[GetParam()];
  std::string missing = MissingPiece(fault, "updater");
  if (missing.empty()) missing = MissingPiece(fault, "download");  // the engine's stand-in
  if (!missing.empty()) GTEST_SKIP() << missing;

  TempDir tmp;
  ASSERT_FALSE(fs::path(tmp.path()).empty());
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  fs::path root = fs::path(tmp.path()) / "root";
  fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(root);

  Tree newFiles;
  ASSERT_TRUE(MakePackage(root / kFileName, fs::path(tmp.path()), seed, &newFiles))
      << ReadFile(fs::path(tmp.path()) / "mkzip.log");
  if (fault.fileSize == 0) WriteFile(root / kFileName, "");
  if (fault.changing) {
    Tree other;
    ASSERT_TRUE(MakePackage(root / (std::string(kFileName) + ".v2"), fs::path(tmp.path()) / "v2",
                            seed + 1, &other));
  }
  WriteFile(root / "page.html", "<html><body>updating</body></html>\n");

  std::optional<SmallDisk> disk;
  uintmax_t updaterSize = fs::file_size(Program("updater"));
  if (fault.fullDisk) {
    // Room for the application but not for the package, or for the package
    // but not for what it unpacks to.
    uintmax_t room = updaterSize + 64 * 1024;
    if (fault.fullAtInstall) room += fs::file_size(root / kFileName) + 64 * 1024;
    disk.emplace(app, (room + 4095) / 4096 * 4096);
    if (!disk->ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  fs::create_directories(app);
  fs::copy_file(Program("updater"), app / "updater");
  WriteFile(app / "app.bin", "old application\n");
  WriteFile(app / "readme.txt", "version 1\n");
  WriteFile(app / "settings.ini", "the user's own settings\n");
  Tree before = testing_support::SnapshotTree(app);
  Tree updated = before;
  for (const auto& [name, data] : newFiles) updated[name] = data;

  ScriptedServer server(fault.proto, root, FaultOptions(fault, seed), fs::path(tmp.path()));
  ASSERT_GT(server.port(), 0) << ReadFile(fs::path(tmp.path()) / "server.log");
  // The page always comes over HTTP; an FTP case's page address is simply
  // never fetched by the terminal runtime.
  std::string argument =
      Url(fault, server.port(), kFileName) + "," + Url(fault, server.port(), "page.html") + ",0";
  fs::path log = fs::path(tmp.path()) / "updater.log";
  Child child = Spawn({(app / "updater").string(), argument}, log, {"UPDATER_UI=terminal"}, app);
  // The updater waits 20 s per receive and retries 100 times, so a fault that
  // stalls would keep it for long: after a while it is asked to close, as a
  // user would, and the folder must still be whole.
  std::optional<int> rc = Wait(child, std::chrono::seconds(45), SIGTERM);
  std::string text = ReadFile(log);

  Tree after = testing_support::SnapshotTree(app);
  std::cout << "outcome: " << (rc ? "exit " + std::to_string(*rc) : std::string("asked to close"))
            << ", folder "
            << (after == updated  ? "updated"
                : after == before ? "as it was"
                                  : "BROKEN")
            << std::endl;
  if (std::getenv("FAULT_MATRIX_LOG")) std::cout << text;
  if (after == updated) {
    EXPECT_TRUE(!rc || *rc == 0) << "updated but exit " << *rc << "\n" << text;
    EXPECT_NE(fault.expect, Expect::kFail) << text;
  } else {
    EXPECT_EQ(after, before) << "neither updated nor as it was:\n"
                             << Describe(after, before) << "\n"
                             << text;
    if (rc) {
      EXPECT_EQ(*rc, 1) << text;
    }
    EXPECT_NE(fault.expect, Expect::kComplete) << "the engine is meant to get through this fault\n"
                                               << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdaterMatrix, ::testing::Range<size_t>(0, Faults().size()),
                         [](const auto& info) { return std::string(Faults()[info.param].name); });

}  // namespace
