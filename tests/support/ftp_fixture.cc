#include "tests/support/ftp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace ftptest {

namespace fs = std::filesystem;

namespace {

const char* kPython = "/usr/bin/python3";

std::string ServerScript(const char* name) {
  return std::string(TEST_SOURCE_DIR) + "/servers/" + name;
}

// A port that nothing listens on right now. The server started on it may
// still lose a race for it; the caller then tries again.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// A first port of `count` free ones in a row, picked at random so that tests
// running side by side rarely meet.
uint16_t PassiveRangeStart(int count) {
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  return static_cast<uint16_t>(30000 + random() % (30000 - count));
}

}  // namespace

// ---------------------------------------------------------------- files

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "ftptest-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) {
    path_ = buffer.data();
    chmod(path_.c_str(), 0755);
  }
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code error;
  fs::remove_all(path_, error);
}

std::string TempFolder::Folder(const std::string& name) const {
  std::string folder = path_ + "/" + name;
  std::error_code error;
  fs::create_directories(folder, error);
  chmod(folder.c_str(), 0755);
  return folder;
}

std::string PatternBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((state >> 16) ^ (i >> 12));
  }
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  chmod(path.c_str(), 0644);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

ProgramResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  ProgramResult result;
  TempFolder work;
  std::string outPath = work.path() + "/out", errPath = work.path() + "/err";
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null >= 0) dup2(null, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// ---------------------------------------------------------------- servers

FtpServer::FtpServer(FtpKind kind, const std::string& root, FtpServerOptions options)
    : kind_(kind), options_(std::move(options)) {
  logPath_ = work_.path() + "/server.log";
  outputPath_ = work_.path() + "/server.out";
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    switch (kind_) {
      case FtpKind::kScripted:
        started = StartScripted(root);
        break;
      case FtpKind::kPyftpdlib:
        started = StartPyftpdlib(root);
        break;
      case FtpKind::kVsftpd:
        started = StartVsftpd(root);
        break;
    }
    if (!started) Stop();
  }
  if (!started) {
    port_ = 0;
    error_ += " " + ReadFile(outputPath_);
  }
}

FtpServer::~FtpServer() {
  Stop();
}

std::string FtpServer::Url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FtpServer::Log() const {
  return ReadFile(logPath_);
}

bool FtpServer::Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int out = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    if (out >= 0) close(out);
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // Its own process group, so that stopping it also ends the session
    // processes a server forks; and it dies with the test program.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  pid_ = pid;
  return true;
}

void FtpServer::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool FtpServer::WaitForPortFile(const std::string& file) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = ReadFile(file);
    if (!text.empty()) {
      port_ = static_cast<uint16_t>(std::atoi(text.c_str()));
      return port_ != 0;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "server ended at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "server did not come up";
  return false;
}

bool FtpServer::StartScripted(const std::string& root) {
  std::string portFile = work_.path() + "/port";
  std::vector<std::string> argv = {
      kPython, ServerScript("ftp_server.py"), "--root", root, "--port-file", portFile, "--log",
      logPath_};
  if (!options_.user.empty()) {
    argv.insert(argv.end(), {"--user", options_.user, "--password", options_.password});
  }
  for (const std::string& fault : options_.faults) argv.insert(argv.end(), {"--fault", fault});
  return Spawn(argv) && WaitForPortFile(portFile);
}

bool FtpServer::StartPyftpdlib(const std::string& root) {
  std::string portFile = work_.path() + "/port";
  std::vector<std::string> argv = {kPython,        ServerScript("pyftpd_server.py"),
                                   "--root",       root,
                                   "--port-file",  portFile,
                                   "--log",        logPath_,
                                   "--pasv-from",  std::to_string(PassiveRangeStart(50)),
                                   "--pasv-count", "50"};
  if (!options_.user.empty()) {
    argv.insert(argv.end(), {"--user", options_.user, "--password", options_.password});
  }
  return Spawn(argv) && WaitForPortFile(portFile);
}

bool FtpServer::StartVsftpd(const std::string& root) {
  uint16_t port = FreePort();
  uint16_t passive = PassiveRangeStart(100);
  std::string empty = work_.Folder("empty");
  std::string config = work_.path() + "/vsftpd.conf";
  std::ostringstream text;
  text << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
       << "listen_port=" << port << "\n"
       << "background=NO\n"
       << "anonymous_enable=YES\nno_anon_password=NO\nanon_root=" << root << "\n"
       << "local_enable=NO\nwrite_enable=NO\n"
       << "pasv_enable=" << (options_.passive ? "YES" : "NO") << "\n"
       << "pasv_min_port=" << passive << "\npasv_max_port=" << passive + 99 << "\n"
       << "pasv_address=127.0.0.1\nport_enable=YES\nconnect_from_port_20=NO\n"
       << "seccomp_sandbox=NO\nsecure_chroot_dir=" << empty << "\n"
       << "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" << logPath_ << "\n"
       << "dual_log_enable=NO\nsyslog_enable=NO\n"
       << "max_clients=200\nmax_per_ip=200\n";
  if (geteuid() != 0) text << "run_as_launching_user=YES\n";
  WriteFile(config, text.str());
  if (!Spawn({"/usr/sbin/vsftpd", config})) return false;
  for (int i = 0; i < 500; ++i) {
    if (Accepts(port)) {
      port_ = port;
      return true;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "vsftpd ended at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "vsftpd did not come up";
  return false;
}

}  // namespace ftptest
