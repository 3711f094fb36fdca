#include "tests/support/ftp_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

namespace ftptest {

using testing_support::Accepts;
using testing_support::FreePort;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

const char* kPython = "/usr/bin/python3";

std::string ServerScript(const char* name) {
  return std::string(TEST_SOURCE_DIR) + "/servers/" + name;
}

// A first port of `count` free ones in a row, picked at random so that tests
// running side by side rarely meet.
uint16_t PassiveRangeStart(int count) {
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  return static_cast<uint16_t>(30000 + random() % (30000 - count));
}

}  // namespace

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
    if (!started) process_.Stop();
  }
  if (!started) {
    port_ = 0;
    error_ += " " + ReadFile(outputPath_);
  }
}

FtpServer::~FtpServer() = default;

std::string FtpServer::Url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FtpServer::Log() const {
  return ReadFile(logPath_);
}

bool FtpServer::WaitForPortFile(const std::string& file) {
  port_ = testing_support::WaitForPortFile(process_, file, 10000);
  if (port_ == 0) error_ = process_.Running() ? "server did not come up" : "server ended at start";
  return port_ != 0;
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
  return process_.Start(argv, outputPath_, true) && WaitForPortFile(portFile);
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
  if (!options_.passive) argv.push_back("--no-passive");
  return process_.Start(argv, outputPath_, true) && WaitForPortFile(portFile);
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
  if (!process_.Start({"/usr/sbin/vsftpd", config}, outputPath_, true)) return false;
  for (int i = 0; i < 500; ++i) {
    if (Accepts(port)) {
      port_ = port;
      return true;
    }
    if (!process_.Running()) {
      error_ = "vsftpd ended at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "vsftpd did not come up";
  return false;
}

}  // namespace ftptest
