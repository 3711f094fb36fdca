// Text operations shared by the protocol parts and the worker. Each text
// result is new and owned by the caller; "none" is an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dl {

// Every byte below 0x20 and DEL (0x7F) becomes "_": what a derived file name
// may not carry (CR and LF from "%0d%0a", ESC and BEL from a header).
std::string ReplaceControlBytes(std::string_view text);
// Every space becomes "%20"; the result is cut to 1023 characters.
std::string EncodeSpaces(std::string_view text);
// The characters before the last "/" (the first character never counts as
// that "/"); none without such a "/" or when that part is longer than `limit`.
std::optional<std::string> DirectoryPart(std::string_view address, size_t limit);
// "%XY" becomes the byte XY, "+" a space; a "%" not followed by two hex digits
// is copied as it is. None for an absent text or one over 2048 characters.
// The result is cut to 1023 characters.
std::optional<std::string> PercentDecode(std::optional<std::string_view> text);
// Text between the first `start` and the first `end` after it; none when either is missing.
std::optional<std::string> TextBetween(std::string_view text, std::string_view start,
                                       std::string_view end);
// Position just after the last `c`, or -1.
int PositionAfterLast(std::string_view text, char c);
// Appends the pieces between separators to `out`; see the rules in mystrlib.cc.
void SplitText(std::string_view text, std::string_view separator, int limit,
               std::vector<std::string>& out);

// printf into a new text of whatever length the result has.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...);

// Comparisons that fold only the ASCII letters, as protocol names and header
// names are compared; other bytes (UTF-8 included) must match exactly.
char AsciiLower(char c);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace dl
