// The console on Windows: a terminal is a console handle; Ctrl-C and
// Ctrl-Break arrive through the console control handler.
#include "platform/console.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <atomic>
#include <cstdio>

#include "platform/win32/wide.h"

namespace platform {

namespace {

std::atomic<int> interrupted{0};

BOOL WINAPI OnControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    interrupted.store(1);
    return TRUE;  // handled: the program ends itself
  }
  return FALSE;
}

bool IsConsole(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool StandardErrorIsTerminal() {
  return IsConsole(STD_ERROR_HANDLE);
}

bool StandardOutputIsTerminal() {
  return IsConsole(STD_OUTPUT_HANDLE);
}

int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

void WatchInterrupts() {
  SetConsoleCtrlHandler(OnControl, TRUE);
}

bool InterruptRequested() {
  return interrupted.load() != 0;
}

void WriteConsoleText(ConsoleStream stream, const std::string& text) {
  FILE* file = stream == ConsoleStream::kOutput ? stdout : stderr;
  DWORD which = stream == ConsoleStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  std::fflush(file);  // whatever the C library still holds comes first
  if (IsConsole(which)) {
    // A console shows characters, not bytes: UTF-8 written as bytes would be
    // read in the console's code page.
    std::wstring wide = win32::Widen(text);
    if (!wide.empty() || text.empty()) {
      DWORD written = 0;
      WriteConsoleW(GetStdHandle(which), wide.data(), static_cast<DWORD>(wide.size()), &written,
                    nullptr);
      return;
    }
  }
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // argv holds the arguments in the ANSI code page, which cannot carry every
  // name; the wide command line can.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
  }
  for (int i = 0; i < count; ++i) arguments.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace platform
