#include "tests/support/tls_fixture.h"

#include <sstream>

namespace httptest {

using testing_support::ReadFile;
using testing_support::RunProgram;

TestCertificates::TestCertificates() {
  auto run = RunProgram(
      {"/bin/bash", std::string(TEST_SOURCE_DIR) + "/support/make_certs.sh", dir_.path()}, 60000);
  ok_ = run.exitCode == 0;
  if (!ok_) error_ = "make_certs.sh failed: " + run.errors;
}

NginxExtras TestCertificates::Server(const std::string& name,
                                     const std::string& serverConfig) const {
  NginxExtras extras;
  extras.certificate = File(name + ".pem");
  extras.key = File(name + ".key");
  extras.serverConfig = serverConfig;
  return extras;
}

ConnectProxy::ConnectProxy(const std::vector<std::string>& options) {
  std::string portFile = work_.File("port");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(TEST_SOURCE_DIR) + "/servers/connect_proxy.py",
                                   "--port-file",
                                   portFile,
                                   "--log",
                                   work_.File("requests.log")};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!process_.Start(argv, work_.File("output"))) return;
  port_ = testing_support::WaitForPortFile(process_, portFile, 5000);
}

std::vector<std::string> ConnectProxy::RequestLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(work_.File("requests.log")));
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("\"line\": \"");
    if (at == std::string::npos) continue;
    at += 9;
    lines.push_back(line.substr(at, line.find('"', at) - at));
  }
  return lines;
}

}  // namespace httptest
