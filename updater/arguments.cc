#include "updater/arguments.h"

#include <limits>
#include <thread>

#include "platform/process.h"
#include "platform/window.h"
#include "updater/app.h"
#include "updater/progress.h"
#include "updater/registry.h"
#include "updater/state.h"

namespace upd {

namespace {

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) < '!';
}

// The full-width blank U+3000 is E3 80 80.
bool FullWidthBlank(const std::string& text, size_t at) {
  return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE3 &&
         static_cast<unsigned char>(text[at + 1]) == 0x80 &&
         static_cast<unsigned char>(text[at + 2]) == 0x80;
}

// Full-width signs U+FF0B "＋", U+FF0D "－" and digits U+FF10..U+FF19 are
// EF BC 8B, EF BC 8D and EF BC 90..99. The ASCII form of the character at
// `at` and its length in bytes.
char AsciiForm(const std::string& text, size_t at, size_t* length) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == 0xEF && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBC) {
    unsigned char low = static_cast<unsigned char>(text[at + 2]);
    *length = 3;
    if (low >= 0x90 && low <= 0x99) return static_cast<char>('0' + (low - 0x90));
    if (low == 0x8B) return '+';
    if (low == 0x8D) return '-';
    return '\x01';
  }
  *length = 1;
  return static_cast<char>(c);
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
  size_t i = 0;
  const size_t n = line.size();
  if (n > 0 && line[0] == '"') {
    size_t close = line.find('"', 1);
    i = close == std::string::npos ? n : close + 1;
  } else {
    while (i < n && !IsSeparator(line[i])) ++i;
  }

  std::vector<std::string> arguments;
  while (i < n) {
    if (IsSeparator(line[i])) {
      ++i;
      continue;
    }
    std::string argument;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) close = n;
      argument = line.substr(i + 1, close - i - 1);
      i = close < n ? close + 1 : n;
    } else {
      size_t end = i;
      while (end < n && !IsSeparator(line[end]) && line[end] != '"') ++end;
      argument = line.substr(i, end - i);
      i = end;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::vector<std::string> SplitArgumentFields(const std::string& argument) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = argument.find(',', start);
    if (comma == std::string::npos) break;
    fields.push_back(argument.substr(start, comma - start));
    start = comma + 1;
  }
  if (start < argument.size()) fields.push_back(argument.substr(start));
  return fields;
}

int64_t WindowHandleFromText(const std::string& text) {
  size_t i = 0;
  size_t length = 0;
  for (;;) {
    if (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
      ++i;
    } else if (FullWidthBlank(text, i)) {
      i += 3;
    } else {
      break;
    }
  }
  bool negative = false;
  if (i < text.size()) {
    char sign = AsciiForm(text, i, &length);
    if (sign == '+' || sign == '-') {
      negative = sign == '-';
      i += length;
    }
  }
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  while (i < text.size()) {
    char digit = AsciiForm(text, i, &length);
    if (digit < '0' || digit > '9') break;
    uint64_t d = static_cast<uint64_t>(digit - '0');
    value = value > (kLimit - d) / 10 ? kLimit : value * 10 + d;
    i += length;
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

void ParseUpdateArgument() {
  UpdaterState& state = *Globals();
  state.commandLineArguments = platform::ProgramArguments();
  if (state.commandLineArguments.size() != 1) {
    RefuseStart();
    return;
  }
  state.argumentFields = SplitArgumentFields(state.commandLineArguments[0]);
  // A shorter argument did not come from an application either; nothing may
  // be navigated, stopped or downloaded.
  if (state.argumentFields.size() < 3) {
    RefuseStart();
    return;
  }
  state.packageAddress = state.argumentFields[0];
  state.pageAddress = state.argumentFields[1];
  state.callerWindowText = state.argumentFields[2];

  int64_t handle = WindowHandleFromText(state.callerWindowText);
  state.callerProcessId =
      handle > 0 ? platform::WindowOwnerProcess(static_cast<uint64_t>(handle)) : 0;

  // Only an accepted start touches the user's settings; the page's load, or
  // the end of the program, gives the sound back.
  SetNavigationSound(1);
  Ui().Navigate(state.pageAddress);
  state.downloading = 0;
  std::thread(StartUpdate).detach();
}

}  // namespace upd
