#include "tests/support/http_server.h"

#include <sstream>

namespace httptest {

using testing_support::ReadFile;

ScriptedHttpServer::ScriptedHttpServer(const std::string& root, std::vector<std::string> faults) {
  logPath_ = work_.File("requests.log");
  std::string portFile = work_.File("port");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(TEST_SOURCE_DIR) + "/servers/http_server.py",
                                   "--root",
                                   root,
                                   "--port-file",
                                   portFile,
                                   "--log",
                                   logPath_};
  for (const std::string& fault : faults) {
    argv.push_back("--fault");
    argv.push_back(fault);
  }
  if (!process_.Start(argv, work_.File("output"))) return;
  port_ = testing_support::WaitForPortFile(process_, portFile, 5000);
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedHttpServer::Requests() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(logPath_));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace httptest
