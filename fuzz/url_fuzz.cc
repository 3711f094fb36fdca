// ParseUrl over arbitrary address texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/connection.h"
#include "download/ftp.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser takes a NUL-terminated text; a NUL inside ends it.
  std::string address(reinterpret_cast<const char*>(data), size);
  std::string written = address.c_str();
  dl::UrlParts parts = dl::ParseUrl(address.c_str());

  // The FTP login takes user, password and host from the same authority; the
  // host it connects to must be the one whose port the parser gave.
  std::string user = "-", password = "-", host = "-";
  int split = dl::FtpSplitCredentials(written, user, password, host);
  if (split == 1) {
    FUZZ_CHECK(user.size() <= dl::kFtpFieldLimit && password.size() <= dl::kFtpFieldLimit);
  }
  if (host != "-") {
    FUZZ_CHECK(host.find_first_of(":/") == std::string::npos);
    if (parts.type == dl::kUrlFtp && parts.authority) {
      const std::string& authority = *parts.authority;
      size_t at = authority.find('@');
      FUZZ_CHECK(at != std::string::npos);
      FUZZ_CHECK(authority.compare(at + 1, host.size(), host) == 0);
    }
  }

  FUZZ_CHECK(parts.type >= dl::kUrlNone && parts.type <= dl::kUrlRtsp);
  FUZZ_CHECK(parts.authority.has_value() == parts.path.has_value());
  if (parts.type == dl::kUrlNone) {
    FUZZ_CHECK(parts.port == 65535);
    FUZZ_CHECK(!parts.authority);
    return 0;
  }
  if (!parts.authority) return 0;
  // The parts are cut from the address as written: authority, then the path
  // from the first "/" after it to the end.
  const std::string& authority = *parts.authority;
  const std::string& path = *parts.path;
  FUZZ_CHECK(!authority.empty());
  FUZZ_CHECK(authority.find('/') == std::string::npos);
  FUZZ_CHECK(!path.empty() && path[0] == '/');
  FUZZ_CHECK(written.size() > authority.size() + path.size());
  size_t prefix = written.size() - authority.size() - path.size();
  FUZZ_CHECK(prefix == 6 || prefix == 7);
  FUZZ_CHECK(written.compare(prefix, std::string::npos, authority + path) == 0);
  if (authority.find(':') == std::string::npos) {
    static const uint16_t kDefault[] = {0, 80, 21, 1755, 554};
    FUZZ_CHECK(parts.port == kDefault[parts.type]);
  }
  return 0;
}
