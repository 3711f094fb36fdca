// Addresses as the command-line programs print them: the password of any
// "scheme://user:password@host" in a text is replaced by stars, so that
// neither an error, a status text nor a log shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

inline constexpr std::string_view kMaskedPassword = "******";

namespace detail {

// Where the authority that starts at `from` ends: at the first '/', '?',
// '#' or white space.
inline size_t AuthorityEnd(std::string_view text, size_t from) {
  while (from < text.size()) {
    char c = text[from];
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    ++from;
  }
  return from;
}

// The start of the next authority at or after `from`: after a "://", or the
// value of an HTTP Host header line (a request through a proxy names the
// address's authority there as it was written). npos when there is none.
inline size_t NextAuthority(std::string_view text, size_t from) {
  size_t scheme = text.find("://", from);
  size_t best = scheme == std::string_view::npos ? scheme : scheme + 3;
  for (size_t at = text.find("Host:", from); at != std::string_view::npos && at < best;
       at = text.find("Host:", at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t value = at + 5;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    best = value;
    break;
  }
  return best;
}

}  // namespace detail

// `text` with the password part of every address's user information masked:
// "ftp://user:secret@host/file" becomes "ftp://user:******@host/file", and
// "Host: user:secret@host" in a request "Host: user:******@host". The
// authority runs to the first '/', '?', '#' or white space; the last '@' in
// it ends the user information, so that a password holding an '@' is masked
// whole. A user without a password and addresses without user information
// stay as they are.
inline std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (true) {
    size_t start = detail::NextAuthority(text, from);
    if (start == std::string_view::npos) break;
    size_t end = detail::AuthorityEnd(text, start);
    std::string_view authority = text.substr(start, end - start);
    size_t at = authority.rfind('@');
    size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    out.append(text.substr(from, start - from));
    if (colon != std::string_view::npos && colon + 1 < at) {
      out.append(authority.substr(0, colon + 1));
      out.append(kMaskedPassword);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace tools
