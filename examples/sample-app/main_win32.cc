// The sample application as a Windows program: a window with its version
// and an Update button that starts updater.exe beside it with
// "PACKAGE,PAGE,WINDOW", WINDOW being this window's handle in decimal.
// It reads version.txt and update.txt from its folder, as on Linux.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kUpdateButton = 101;
HWND statusLabel = nullptr;

std::wstring Widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::wstring AppFolder() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  std::wstring exe(path, n);
  return exe.substr(0, exe.find_last_of(L"\\/"));
}

std::string ReadFirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The controls' default font is the old bitmap "System" font, which has no
// Chinese characters on most systems; the system's message font has.
HFONT MessageFont() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) return nullptr;
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

BOOL CALLBACK SetControlFont(HWND control, LPARAM font) {
  SendMessageW(control, WM_SETFONT, static_cast<WPARAM>(font), FALSE);
  return TRUE;
}

void ShowStatus(const wchar_t* text) {
  SetWindowTextW(statusLabel, text);
}

void StartUpdater(HWND window) {
  std::wstring folder = AppFolder();
  std::ifstream source(std::filesystem::path(folder + L"\\update.txt"));
  std::string package = ReadFirstLine(source);
  std::string page = ReadFirstLine(source);
  if (package.empty()) {
    ShowStatus(L"没有更新地址（update.txt）");
    return;
  }
  std::string argument = package + "," + page + "," +
                         std::to_string(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)));
  std::wstring updater = folder + L"\\updater.exe";
  std::wstring command = L"\"" + updater + L"\" \"" + Widen(argument) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(updater.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, &info)) {
    ShowStatus(L"无法启动更新程序");
    return;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  ShowStatus(L"正在更新……");
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wParam) == kUpdateButton) StartUpdater(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  std::ifstream versionFile(std::filesystem::path(AppFolder() + L"\\version.txt"));
  std::string version = ReadFirstLine(versionFile);
  if (version.empty()) version = "?";

  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = L"SampleApp";
  RegisterClassW(&windowClass);
  HWND window =
      CreateWindowW(L"SampleApp", Widen("示例程序 " + version).c_str(), WS_OVERLAPPEDWINDOW,
                    CW_USEDEFAULT, CW_USEDEFAULT, 320, 180, nullptr, nullptr, instance, nullptr);
  CreateWindowW(L"STATIC", Widen("版本 " + version).c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 18,
                18, 270, 40, window, nullptr, instance, nullptr);
  HWND button = CreateWindowW(
      L"BUTTON", L"&Update", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 18, 64, 270, 28, window,
      reinterpret_cast<HMENU>(static_cast<intptr_t>(kUpdateButton)), instance, nullptr);
  statusLabel = CreateWindowW(L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_CENTER, 18, 100, 270, 24,
                              window, nullptr, instance, nullptr);
  HFONT font = MessageFont();
  if (font != nullptr) EnumChildWindows(window, SetControlFont, reinterpret_cast<LPARAM>(font));
  ShowWindow(window, show);
  SetFocus(button);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (font != nullptr) DeleteObject(font);
  return 0;
}
