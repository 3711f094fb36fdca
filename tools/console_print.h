// printf-style output of the command-line programs through the console
// service, so that UTF-8 texts show on every system's console.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace tools {

inline void Print(platform::ConsoleStream stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

inline void Print(platform::ConsoleStream stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
    platform::WriteConsoleText(stream, text);
  }
  va_end(again);
}

}  // namespace tools
