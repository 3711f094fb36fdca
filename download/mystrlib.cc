#include "download/mystrlib.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace dl {

namespace {

// Results go into fields of 1024 bytes with their terminator.
constexpr size_t kMaxResult = 1023;
constexpr size_t kMaxDecodeInput = 2048;

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cuts `text` to at most `limit` bytes without leaving part of a UTF-8
// character at the end.
void CutAtCharacter(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t cut = limit;
  // A continuation byte at the cut belongs to a character that began before
  // it; step back to that character's first byte (at most three steps, so a
  // run of stray continuation bytes is cut like any other bytes).
  for (int steps = 0; steps < 3 && cut > 0 && IsContinuation(text[cut]); ++steps) {
    --cut;
  }
  if (IsContinuation(text[cut])) cut = limit;
  text.resize(cut);
}

// Bytes of the UTF-8 character at `at`: its lead byte and the continuation
// bytes that follow it, as many as the lead announces. A byte that does not
// belong to a whole character is a unit of its own, so that broken text never
// swallows the ASCII byte after it.
size_t CharacterLength(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t have = 1;
  while (have < n && at + have < text.size() && IsContinuation(text[at + have])) ++have;
  return have;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ReplaceControlBytes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  return out;
}

std::string EncodeSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Whole units only: neither a "%20" nor a multi-byte character is cut into
  // at the limit.
  for (size_t i = 0; i < text.size();) {
    std::string_view unit;
    size_t step;
    if (text[i] == ' ') {
      unit = "%20";
      step = 1;
    } else {
      step = CharacterLength(text, i);
      unit = text.substr(i, step);
    }
    if (out.size() + unit.size() > kMaxResult) break;
    out += unit;
    i += step;
  }
  return out;
}

std::optional<std::string> DirectoryPart(std::string_view address, size_t limit) {
  size_t slash = address.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  if (slash > limit) return std::nullopt;
  return std::string(address.substr(0, slash));
}

std::optional<std::string> PercentDecode(std::optional<std::string_view> text) {
  if (!text || text->size() > kMaxDecodeInput) return std::nullopt;
  std::string_view in = *text;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (in.size() - i < 3) break;  // a cut-off escape ends the text
      int high = HexValue(in[i + 1]);
      int low = HexValue(in[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        out += '%';
      }
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  CutAtCharacter(out, kMaxResult);
  return out;
}

std::optional<std::string> TextBetween(std::string_view text, std::string_view start,
                                       std::string_view end) {
  size_t from = text.find(start);
  if (from == std::string_view::npos) return std::nullopt;
  from += start.size();
  size_t to = text.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, to - from));
}

int PositionAfterLast(std::string_view text, char c) {
  size_t at = text.rfind(c);
  if (at == std::string_view::npos) return -1;
  return static_cast<int>(at + 1);
}

// Pieces are the texts before each separator, in order, empty ones included;
// the rest after the last separator follows only when it is not empty. A text
// without any separator gives nothing. A limit of 1 or more caps the count of
// pieces and drops what is left; any other limit means none.
void SplitText(std::string_view text, std::string_view separator, int limit,
               std::vector<std::string>& out) {
  if (separator.empty()) return;
  size_t taken = 0;
  auto full = [&] { return limit >= 1 && taken >= static_cast<size_t>(limit); };
  size_t from = 0;
  for (;;) {
    if (full()) return;
    size_t at = text.find(separator, from);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(from, at - from));
    ++taken;
    from = at + separator.size();
  }
  if (from == 0) return;  // no separator at all
  if (from < text.size()) out.emplace_back(text.substr(from));
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

}  // namespace dl
