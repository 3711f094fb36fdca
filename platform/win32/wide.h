// UTF-8 inside, UTF-16 at the Windows API: the conversions and the long-path
// form every file call of this backend uses.
#pragma once

#include <string>

namespace platform::win32 {

// The UTF-16 form of UTF-8 text; empty when `text` is not valid UTF-8 (a name
// that cannot be converted is never turned into some other name).
std::wstring Widen(const std::string& text);
// The UTF-8 form of UTF-16 text.
std::string Narrow(const std::wstring& text);

// The path for the wide file calls: "/" read as "\\", made absolute, and with
// the "\\\\?\\" prefix, so that paths beyond the classic 260 characters work.
// Empty when the path cannot be converted.
std::wstring LongPath(const std::string& path);

}  // namespace platform::win32
