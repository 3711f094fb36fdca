// FTP servers for the tests: the project's scripted server, pyftpdlib as it
// ships, and vsftpd, each started on a free 127.0.0.1 port over a private
// folder and stopped when the fixture goes away.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_util.h"

namespace ftptest {

enum class FtpKind { kScripted, kPyftpdlib, kVsftpd };

struct FtpServerOptions {
  // A user with a password besides anonymous (scripted and pyftpdlib; the
  // scripted server then accepts only this user).
  std::string user;
  std::string password;
  // Misbehaviours of the scripted server (see tests/servers/ftp_server.py).
  std::vector<std::string> faults;
  // vsftpd and pyftpdlib: false turns PASV (and EPSV) off.
  bool passive = true;
};

inline FtpServerOptions WithFaults(std::vector<std::string> faults) {
  FtpServerOptions options;
  options.faults = std::move(faults);
  return options;
}
inline FtpServerOptions WithUser(std::string user, std::string password) {
  FtpServerOptions options;
  options.user = std::move(user);
  options.password = std::move(password);
  return options;
}
inline FtpServerOptions WithoutPassive() {
  FtpServerOptions options;
  options.passive = false;
  return options;
}

class FtpServer {
 public:
  FtpServer(FtpKind kind, const std::string& root, FtpServerOptions options = {});
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // False when the server did not come up; error() says why.
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "ftp://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;
  // The scripted server's command log ("<session> <command>" lines, PASS
  // masked), or the real server's own protocol log.
  std::string Log() const;

 private:
  bool StartScripted(const std::string& root);
  bool StartPyftpdlib(const std::string& root);
  bool StartVsftpd(const std::string& root);
  bool WaitForPortFile(const std::string& file);

  FtpKind kind_;
  FtpServerOptions options_;
  testing_support::TempDir work_;
  testing_support::BackgroundProcess process_;
  std::string logPath_;
  std::string outputPath_;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace ftptest
