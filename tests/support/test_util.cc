#include "tests/support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- files

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "test.XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) {
    path_ = buffer.data();
    chmod(path_.c_str(), 0755);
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
  chmod(folder.c_str(), 0755);
  return folder;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  chmod(path.c_str(), 0644);
}

bool PathExists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(path, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- ports

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = Loopback(0);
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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(uint16_t port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---------------------------------------------------------------- processes

namespace {

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The test's environment with the options' changes.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (options.withoutDisplay && entry.rfind("DISPLAY=", 0) == 0) continue;
    bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                [&](const std::string& x) { return nameOf(x) == nameOf(entry); });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

}  // namespace

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  Stop();
  if (argv.empty()) return false;
  // Everything the child needs is made before the fork: after it, in a
  // program with threads, only plain system calls are safe.
  std::vector<std::string> argText = argv;
  std::vector<std::string> envText = ChildEnvironment(options);
  std::vector<char*> args = Pointers(argText);
  std::vector<char*> env = Pointers(envText);
  std::string output = options.output.empty() ? "/dev/null" : options.output;
  const int outputFlags = O_WRONLY | O_CREAT | (options.truncate ? O_TRUNC : O_APPEND);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (options.ownGroup) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, options.deathSignal);
    if (getppid() != parent) _exit(127);
    if (options.passFd >= 0) {
      if (options.passFd == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(options.passFd, 3);
      }
    }
    int in = open("/dev/null", O_RDONLY);
    int out = open(output.c_str(), outputFlags, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!options.errors.empty()) {
      int err = open(options.errors.c_str(), outputFlags, 0644);
      if (err < 0) _exit(127);
      dup2(err, 2);
    }
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(127);
    execvpe(args[0], args.data(), env.data());
    _exit(127);
  }
  // Also here, so that a signal sent at once reaches the group.
  if (options.ownGroup) setpgid(pid, pid);
  pid_ = pid;
  ownGroup_ = options.ownGroup;
  endedBySignal_ = false;
  return true;
}

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const std::string& outputPath,
                              bool ownGroup) {
  ChildOptions options;
  options.output = outputPath;
  options.ownGroup = ownGroup;
  return Start(argv, options);
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t rc = waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::Signal(int signal) {
  if (pid_ <= 0) return;
  if (ownGroup_) kill(-pid_, signal);
  kill(pid_, signal);
}

int BackgroundProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      endedBySignal_ = WIFSIGNALED(status);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return endedBySignal_ ? 128 + WTERMSIG(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> BackgroundProcess::WaitOrStop(int timeoutMs) {
  int code = Wait(timeoutMs);
  if (code >= 0) return code;
  Stop();
  return std::nullopt;
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  Signal(SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // What the group leader forked may still run.
      if (ownGroup_) kill(-pid_, SIGKILL);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Signal(SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

uint16_t WaitForPortFile(BackgroundProcess& process, const std::string& portFile, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    std::string text = ReadFile(portFile);
    if (!text.empty()) return static_cast<uint16_t>(std::atoi(text.c_str()));
    if (!process.Running() || std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  RunResult result;
  TempDir dir;
  ChildOptions options;
  options.output = dir.File("stdout");
  options.errors = dir.File("stderr");
  options.deathSignal = SIGKILL;
  BackgroundProcess process;
  if (!process.Start(argv, options)) return result;
  int code = process.Wait(timeoutMs);
  if (code < 0) {
    process.Signal(SIGKILL);
    process.Wait(10000);
  }
  // A program ended by a signal did not run to its end.
  if (code >= 0 && !process.EndedBySignal()) result.exitCode = code;
  result.output = ReadFile(options.output);
  result.errors = ReadFile(options.errors);
  return result;
}

}  // namespace testing_support
