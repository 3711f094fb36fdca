// The text operations over arbitrary texts. The first bytes choose the
// markers, the separator, the limit and the character; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/connection.h"
#include "download/mystrlib.h"
#include "fuzz/fuzz_check.h"

namespace {

// Whole UTF-8 characters only (structure, not every rule of the encoding).
bool WholeCharacters(std::string_view text) {
  // Walks from lead byte to lead byte, so a continuation byte met where a character should start
  // fails the text. An empty text counts as whole.
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xE2 means 3 bytes, while 0x80 to 0xBF and 0xF8 upward give
    // 0 and are refused.
    size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : b >= 0x80 ? 0 : 1;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  char c = all[0];
  int limit = static_cast<signed char>(all[1]) % 8;  // -7 .. 7
  size_t sepLength = static_cast<unsigned char>(all[2]) % 4;
  size_t markLength = static_cast<unsigned char>(all[3]) % 4;
  std::string_view rest = all.substr(4);
  // Near the end of the input substr returns less than was asked, so the prefix removed is the
  // piece's real size, not the length drawn. With lengths 2 and 1, "--<>a--b" gives separator
  // "--", markers "<" and ">", and text "a--b".
  std::string_view separator = rest.substr(0, sepLength);
  rest.remove_prefix(separator.size());
  std::string_view start = rest.substr(0, markLength);
  rest.remove_prefix(start.size());
  std::string_view end = rest.substr(0, markLength);
  rest.remove_prefix(end.size());
  std::string_view text = rest;
  bool whole = WholeCharacters(text);

  std::string encoded = dl::EncodeSpaces(text);
  FUZZ_CHECK(encoded.size() <= 1023);
  FUZZ_CHECK(encoded.find(' ') == std::string::npos);
  // Cutting at the size limit must not split a character, which can only be asked of a text that
  // was whole before.
  if (whole) FUZZ_CHECK(WholeCharacters(encoded));
  // 341 spaces at three bytes each make exactly 1023, the largest result allowed.
  if (text.size() <= 341) {
    // short enough that nothing is cut: spaces only ever grow by two bytes
    size_t spaces = 0;
    for (char ch : text) spaces += ch == ' ';
    FUZZ_CHECK(encoded.size() == text.size() + 2 * spaces);
  }

  auto directory = dl::DirectoryPart(text, static_cast<size_t>(limit < 0 ? -limit : limit) * 64);
  if (directory) {
    FUZZ_CHECK(!directory->empty());
    // The directory is all that precedes the last slash: "a/b/c" gives "a/b", with a slash at
    // index 3 and none from index 4 on.
    FUZZ_CHECK(text.substr(0, directory->size()) == *directory);
    FUZZ_CHECK(text[directory->size()] == '/');
    FUZZ_CHECK(text.find('/', directory->size() + 1) == std::string_view::npos);
  }

  auto decoded = dl::PercentDecode(text);
  if (text.size() > 2048) {
    FUZZ_CHECK(!decoded);
  } else {
    FUZZ_CHECK(decoded && decoded->size() <= 1023 && decoded->size() <= text.size());
  }

  auto between = dl::TextBetween(text, start, end);
  if (between) FUZZ_CHECK(text.find(*between) != std::string_view::npos);

  int after = dl::PositionAfterLast(text, c);
  if (after >= 0) {
    // The position is one past the last match, so it is never 0: '.' in "a.b.c" gives 4.
    FUZZ_CHECK(after >= 1 && static_cast<size_t>(after) <= text.size());
    FUZZ_CHECK(text[static_cast<size_t>(after) - 1] == c);
    FUZZ_CHECK(text.find(c, static_cast<size_t>(after)) == std::string_view::npos);
  } else {
    FUZZ_CHECK(text.find(c) == std::string_view::npos);
  }

  std::vector<std::string> pieces;
  dl::SplitText(text, separator, limit, pieces);
  if (limit >= 1) FUZZ_CHECK(pieces.size() <= static_cast<size_t>(limit));
  if (limit < 1 && !pieces.empty()) {
    // Without a limit the pieces put back together give the text, less an
    // empty rest after the last separator.
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) joined += separator;
      joined += pieces[i];
    }
    // With separator ",", the text "a,b," may give "a" and "b", which join to "a,b" and need one
    // more separator.
    FUZZ_CHECK(joined == text || joined + std::string(separator) == text);
  }
  // A separator that is itself a stray continuation byte could rightly cut through a character, so
  // it is left out.
  if (whole && !separator.empty() && WholeCharacters(separator)) {
    for (const std::string& piece : pieces) FUZZ_CHECK(WholeCharacters(piece));
  }

  // Twenty bytes exceed the longest address, 15, so texts that are too long get tried as well.
  std::string candidate(text.substr(0, 20));
  if (dl::IsDottedQuad(candidate)) {
    FUZZ_CHECK(candidate.size() >= 3 && candidate.size() <= 15);
    FUZZ_CHECK(candidate.find_first_not_of("0123456789.") == std::string::npos);
  }
  return 0;
}
