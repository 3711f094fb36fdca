// The state file that lets `download -c` continue an unfinished download:
// NAME.part.state beside the unfinished NAME.part. It records the address
// (its password masked), the server's size and validator, and the segment
// table as far as the disk holds it. A check value over the text ends it, so
// a file cut short or damaged is never taken for a good one.
//
//   download resume state 1
//   address http://host/f.bin
//   size 1048576
//   validator "v1-1048576"
//   segment 0 262144 100000
//   ...
//   check 0123456789abcdef
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/segment_table.h"

namespace tools {

inline constexpr std::string_view kStateSuffix = ".state";
inline constexpr std::string_view kPartSuffix = ".part";

struct ResumeState {
  std::string address;
  int32_t size = 0;
  std::string validator;  // "" when the server gave none
  std::vector<dl::SavedSegment> segments;
};

namespace detail {

inline uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

inline std::string CheckLine(std::string_view body) {
  char text[40];
  std::snprintf(text, sizeof text, "check %016llx\n", static_cast<unsigned long long>(Fnv1a(body)));
  return text;
}

// A whole decimal number of `line` after `prefix`; none when anything else
// is there.
inline std::optional<int64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace detail

inline std::string FormatResumeState(const ResumeState& state) {
  std::string body = "download resume state 1\n";
  body += "address " + state.address + "\n";
  body += "size " + std::to_string(state.size) + "\n";
  body += "validator " + state.validator + "\n";
  for (const dl::SavedSegment& s : state.segments) {
    body += "segment " + std::to_string(s.start) + " " + std::to_string(s.length) + " " +
            std::to_string(s.done) + "\n";
  }
  return body + detail::CheckLine(body);
}

// The state in `text`, or none when it is not a whole, undamaged state file
// whose table fits its size.
inline std::optional<ResumeState> ParseResumeState(std::string_view text) {
  size_t checkAt = text.rfind("check ");
  if (checkAt == std::string_view::npos || (checkAt > 0 && text[checkAt - 1] != '\n')) {
    return std::nullopt;
  }
  std::string_view body = text.substr(0, checkAt);
  if (text.substr(checkAt) != detail::CheckLine(body)) return std::nullopt;

  ResumeState state;
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  auto value = [&](size_t index, std::string_view name) -> std::optional<std::string_view> {
    if (index >= lines.size() || lines[index].substr(0, name.size() + 1) != std::string(name) + " ")
      return std::nullopt;
    return lines[index].substr(name.size() + 1);
  };
  if (lines.empty() || lines[0] != "download resume state 1") return std::nullopt;
  auto address = value(1, "address");
  auto size = value(2, "size");
  auto validator = value(3, "validator");
  if (!address || !size || !validator) return std::nullopt;
  auto sizeNumber = detail::Number(*size);
  if (!sizeNumber || *sizeNumber > INT32_MAX) return std::nullopt;
  state.address = std::string(*address);
  state.size = static_cast<int32_t>(*sizeNumber);
  state.validator = std::string(*validator);
  for (size_t i = 4; i < lines.size(); ++i) {
    auto fields = value(i, "segment");
    if (!fields) return std::nullopt;
    int64_t numbers[3];
    std::string_view rest = *fields;
    for (int k = 0; k < 3; ++k) {
      size_t space = k < 2 ? rest.find(' ') : rest.size();
      if (space == std::string_view::npos) return std::nullopt;
      auto number = detail::Number(rest.substr(0, space));
      if (!number || *number > INT32_MAX) return std::nullopt;
      numbers[k] = *number;
      rest = space < rest.size() ? rest.substr(space + 1) : std::string_view();
    }
    state.segments.push_back(dl::SavedSegment{static_cast<int32_t>(numbers[0]),
                                              static_cast<int32_t>(numbers[1]),
                                              static_cast<int32_t>(numbers[2])});
  }
  if (!dl::ValidSavedTable(state.size, state.segments)) return std::nullopt;
  return state;
}

// The bytes a table holds for certain.
inline int64_t SavedBytes(const std::vector<dl::SavedSegment>& segments) {
  int64_t sum = 0;
  for (const dl::SavedSegment& s : segments) sum += s.done;
  return sum;
}

}  // namespace tools
