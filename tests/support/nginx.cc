#include "tests/support/nginx.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace httptest {

using testing_support::FreePort;
using testing_support::ReadFile;
using testing_support::WaitForPort;
using testing_support::WriteFile;

namespace {

const char* kNginx = "/usr/sbin/nginx";

}  // namespace

NginxServer::NginxServer(const std::string& root, NginxOptions options, const NginxExtras& extras)
    : tls_(!extras.certificate.empty()) {
  if (access(kNginx, X_OK) != 0) {
    error_ = "no /usr/sbin/nginx (scripts/setup installs it)";
    return;
  }
  // The free port may be taken between the probe and nginx's bind; try again.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    uint16_t port = FreePort();
    if (port != 0 && StartOnce(root, options, extras, port)) port_ = port;
  }
}

NginxServer::~NginxServer() {
  process_.Stop();
}

bool NginxServer::StartOnce(const std::string& root, NginxOptions options,
                            const NginxExtras& extras, uint16_t port) {
  std::string prefix = work_.Folder("nginx");
  work_.Folder("nginx/temp");
  std::string conf = prefix + "/nginx.conf";
  std::ostringstream text;
  // Started as root the workers would switch to an unprivileged user that
  // cannot read a private test folder.
  if (geteuid() == 0) text << "user root;\n";
  text << "daemon off;\n"
       << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid " << prefix << "/nginx.pid;\n"
       << "error_log " << prefix << "/error.log warn;\n"
       << "events { worker_connections 512; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format ranges '$status $http_range $body_bytes_sent $uri"
       << (tls_ ? " $ssl_session_reused" : "") << "';\n"
       << "  access_log " << prefix << "/access.log ranges;\n"
       << "  log_format connections '$connection $connection_requests $http_range';\n"
       << "  access_log " << prefix << "/connections.log connections;\n"
       << "  client_body_temp_path " << prefix << "/temp/body;\n"
       << "  proxy_temp_path " << prefix << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << prefix << "/temp/fastcgi;\n"
       << "  uwsgi_temp_path " << prefix << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << prefix << "/temp/scgi;\n"
       << "  sendfile on;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << (tls_ ? " ssl" : "") << ";\n"
       << "    root " << root << ";\n";
  if (tls_) {
    text << "    ssl_certificate " << extras.certificate << ";\n"
         << "    ssl_certificate_key " << extras.key << ";\n"
         << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "    ssl_session_cache shared:tls:1m;\n";
  }
  text << extras.serverConfig;
  if (options.limitRate > 0) {
    text << "    location /limited/ {\n"
         << "      alias " << root << "/;\n"
         << "      limit_rate " << options.limitRate << ";\n"
         << "      limit_rate_after 0;\n"
         << "    }\n";
  }
  text << "  }\n}\n";
  WriteFile(conf, text.str());

  if (!process_.Start({kNginx, "-p", prefix, "-c", conf, "-e", prefix + "/error.log"},
                      prefix + "/output.log")) {
    error_ = "cannot start nginx";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.Running()) {
      error_ = "nginx ended: " + ReadFile(prefix + "/error.log") + ReadFile(prefix + "/output.log");
      return false;
    }
    if (WaitForPort(port, 50)) return true;
  }
  error_ = "nginx did not listen on its port";
  process_.Stop();
  return false;
}

std::string NginxServer::Url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<std::string> NginxServer::AccessLog() const {
  return LogLines("access.log");
}

std::vector<std::string> NginxServer::ConnectionLog() const {
  return LogLines("connections.log");
}

std::vector<std::string> NginxServer::LogLines(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(work_.path() + "/nginx/" + name));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace httptest
