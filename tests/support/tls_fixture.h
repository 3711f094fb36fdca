// Fixtures of the TLS tests: the certificates that tests/support/make_certs.sh
// makes, and the project's scripted CONNECT proxy
// (tests/servers/connect_proxy.py).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/test_util.h"

namespace httptest {

// A test CA and server certificates, made once per object in a private
// folder. Files: ca.pem, other-ca.pem, and NAME.pem / NAME.key for NAME
// good (127.0.0.1 and localhost), wrong (another name), expired, self
// (self-signed).
class TestCertificates {
 public:
  TestCertificates();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Ca() const { return dir_.File("ca.pem"); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // nginx extras that serve TLS with certificate NAME.
  NginxExtras Server(const std::string& name, const std::string& serverConfig = {}) const;

 private:
  testing_support::TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

class ConnectProxy {
 public:
  // `options`: the script's options, e.g. {"--refuse", "403"}.
  explicit ConnectProxy(const std::vector<std::string>& options = {});
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as --proxy takes it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request lines received so far.
  std::vector<std::string> RequestLines() const;

 private:
  testing_support::TempDir work_;
  testing_support::BackgroundProcess process_;
  uint16_t port_ = 0;
};

}  // namespace httptest
