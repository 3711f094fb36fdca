#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "download/connection.h"
#include "download/mystrlib.h"

namespace dl {

namespace {

struct SchemeTest {
  int count;  // characters summed, after the first one
  int sum;    // of their signed byte values
  int32_t type;
  uint16_t defaultPort;
  size_t prefixLength;
};

// The sums are those of the lower-case prefixes without their first letter:
// "ttp://", "tp://", "ms://", "mst://", "tsp://".
constexpr SchemeTest kHttp{6, 496, kUrlHttp, 80, 7};
constexpr SchemeTest kFtp{5, 380, kUrlFtp, 21, 6};
constexpr SchemeTest kMms{5, 376, kUrlMms, 1755, 6};
constexpr SchemeTest kMmst{6, 492, kUrlMms, 1755, 7};
constexpr SchemeTest kRtsp{6, 495, kUrlRtsp, 554, 7};
constexpr SchemeTest kHttps{7, 0, kUrlHttps, 443, 8};

constexpr SchemeTest kChain[] = {kHttp, kFtp, kMms, kMmst, kRtsp};

bool Holds(const SchemeTest& test, std::string_view lowered) {
  int sum = 0;
  // Characters past the end count as the terminator's 0; nothing beyond the
  // text is read.
  for (int i = 1; i <= test.count && static_cast<size_t>(i) < lowered.size(); ++i) {
    sum += static_cast<signed char>(lowered[i]);
  }
  return sum == test.sum;
}

// Where the chain of tests begins for a first letter, or -1 for none.
int ChainStart(char first) {
  switch (first) {
    case 'h':
      return 0;
    case 'f':
      return 1;
    case 'm':
      return 2;
    case 'r':
      return 4;
    default:
      return -1;
  }
}

// The port after a colon: decimal digits only, at most 65535; none for any
// other text, so that no port wraps onto another. An empty port is 0.
std::optional<uint16_t> PortNumber(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFFu) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The port of an authority: after the colon that follows the host, which is
// what comes after the last "@" (the user information before it may hold
// colons and "@" of its own).
std::optional<uint16_t> PortOf(std::string_view authority, uint16_t defaultPort) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return defaultPort;
  return PortNumber(host.substr(colon + 1));
}

}  // namespace

std::optional<uint16_t> ProxyPort(std::string_view proxy) {
  size_t colon = proxy.rfind(':');
  if (colon == std::string_view::npos) return 80;
  std::string_view digits = proxy.substr(colon + 1);
  std::optional<uint16_t> port = PortNumber(digits);
  if (digits.empty() || !port || *port == 0) return std::nullopt;
  return port;
}

UrlParts ParseUrl(const char* address) {
  UrlParts parts;
  if (address == nullptr) return parts;
  std::string_view written(address, std::strlen(address));
  std::string lowered(written);
  for (char& c : lowered) c = AsciiLower(c);
  if (lowered.empty()) return parts;

  int start = ChainStart(lowered[0]);
  const SchemeTest* found = nullptr;
  // The secure scheme is matched by its whole prefix; the sums above would
  // let near-misses of it through.
  if (lowered.starts_with("https://")) {
    found = &kHttps;
  } else if (start >= 0) {
    for (size_t i = static_cast<size_t>(start); i < std::size(kChain); ++i) {
      if (Holds(kChain[i], lowered)) {
        found = &kChain[i];
        break;
      }
    }
  }
  if (found == nullptr) return parts;

  parts.type = found->type;
  parts.port = found->defaultPort;
  size_t slash =
      found->prefixLength <= written.size() ? written.find('/', found->prefixLength) : written.npos;
  if (slash == std::string_view::npos || slash == found->prefixLength) return parts;

  std::string_view authority = written.substr(found->prefixLength, slash - found->prefixLength);
  std::optional<uint16_t> port = PortOf(authority, found->defaultPort);
  if (!port) return UrlParts{};
  parts.port = *port;
  parts.authority = std::string(authority);
  parts.path = std::string(written.substr(slash));
  return parts;
}

}  // namespace dl
