// Addresses as the command-line programs print them: the password of any
// "scheme://user:password@host" in a text is replaced by stars, so that
// neither an error, a status text nor a log shows it.
#pragma once

#include <string>
#include <string_view>

namespace tools {

inline constexpr std::string_view kMaskedPassword = "******";

// `text` with the password part of every address's user information masked:
// "ftp://user:secret@host/file" becomes "ftp://user:******@host/file". The
// authority runs from "://" to the first '/', '?', '#' or white space; the
// last '@' in it ends the user information, so that a password holding an
// '@' is masked whole. A user without a password and addresses without user
// information stay as they are.
inline std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (true) {
    size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size()) {
      char c = text[end];
      if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        break;
      }
      ++end;
    }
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
