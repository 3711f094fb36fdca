// Checks that hold in every build of a fuzz target: a broken property is a
// finding, reported with the input that libFuzzer saves.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz {

// A finding that was reported and is still open can be named in FUZZ_KNOWN
// (comma-separated), so that a long run looks past it for others.
inline bool KnownFinding(const char* name) {
  const char* known = std::getenv("FUZZ_KNOWN");
  if (known == nullptr) return false;
  size_t length = std::strlen(name);
  for (const char* at = std::strstr(known, name); at; at = std::strstr(at + 1, name)) {
    bool starts = at == known || at[-1] == ',';
    bool ends = at[length] == '\0' || at[length] == ',';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace fuzz

// As FUZZ_CHECK, unless the finding `name` is listed in FUZZ_KNOWN.
#define FUZZ_CHECK_NAMED(name, condition)                                              \
  do {                                                                                 \
    if (!(condition) && !fuzz::KnownFinding(name)) {                                   \
      std::fprintf(stderr, "%s:%d: check failed [%s]: %s\n", __FILE__, __LINE__, name, \
                   #condition);                                                        \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
