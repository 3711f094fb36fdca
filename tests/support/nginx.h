// Debian's nginx as a test server: started as the current user on a free
// 127.0.0.1 port with a private prefix, configuration, temporary folders,
// pid file and logs, serving one folder; stopped when the object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace httptest {

struct NginxOptions {
  // When above 0, the location /limited/ serves the same folder with this
  // many bytes per second per connection (nginx's limit_rate).
  int64_t limitRate = 0;
};

// Kept apart from NginxOptions, whose designated initialisers would otherwise
// have to name every member.
struct NginxExtras {
  // When set, the server speaks only TLS with this certificate chain and key
  // (PEM files), and the access log gains a fifth field: "r" when the
  // request's TLS session was resumed, "." otherwise.
  std::string certificate;
  std::string key;
  // Further directives inside the server block (locations, returns).
  std::string serverConfig;
};

class NginxServer {
 public:
  explicit NginxServer(const std::string& root, NginxOptions options = {},
                       const NginxExtras& extras = {});
  ~NginxServer();

  bool ok() const { return port_ != 0; }
  // Why the server did not come up.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or "https://..." for a TLS server.
  std::string Url(const std::string& path) const;
  // Access log lines so far, one per request: "STATUS RANGE BYTES URI", with
  // "-" for a request without Range (and " r" or " ." for a TLS server).
  std::vector<std::string> AccessLog() const;
  // The same requests as "CONNECTION REQUEST RANGE": nginx's serial number of
  // the connection, the request's ordinal on it, and Range or "-".
  std::vector<std::string> ConnectionLog() const;

 private:
  std::vector<std::string> LogLines(const std::string& name) const;
  bool StartOnce(const std::string& root, NginxOptions options, const NginxExtras& extras,
                 uint16_t port);

  testing_support::TempDir work_;
  testing_support::BackgroundProcess process_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::string error_;
};

}  // namespace httptest
