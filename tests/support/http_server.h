// The project's scripted HTTP server (tests/servers/http_server.py) on a free
// 127.0.0.1 port, serving a folder; stopped when the object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace httptest {

class ScriptedHttpServer {
 public:
  // `faults` apply to every request (see the script for the names); faults
  // for one request go into its path as a first component "~fault,fault".
  explicit ScriptedHttpServer(const std::string& root, std::vector<std::string> faults = {});
  ~ScriptedHttpServer() = default;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;
  // One JSON object per request received so far.
  std::vector<std::string> Requests() const;

 private:
  testing_support::TempDir work_;
  testing_support::BackgroundProcess process_;
  std::string logPath_;
  uint16_t port_ = 0;
};

}  // namespace httptest
