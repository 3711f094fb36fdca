// What the integration tests cannot see from the Linux side of Wine: the
// texts inside another program's windows and the exit code of another
// program. Output is UTF-8, one item a line.
//
//   window-probe texts TITLE      each control of the top-level windows
//                                 titled TITLE: "CLASS<TAB>TEXT", and for a
//                                 progress bar "CLASS<TAB>POS/MAX"
//   window-probe close TITLE      asks the top-level windows titled TITLE
//                                 to close, as their close box does
//   window-probe answer TITLE     presses the default button of the dialogs
//                                 (message boxes) titled TITLE, as Return does
//   window-probe exit-code NAME   waits (at most two minutes) for the
//                                 running program whose executable is NAME to
//                                 end and prints its exit code
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

void Print(const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  int n = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(n > 0 ? n : 0));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256];
  int n = GetClassNameW(window, name, 256);
  return std::wstring(name, static_cast<size_t>(n > 0 ? n : 0));
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
  std::wstring kind = ClassOf(control);
  std::string line = Narrow(kind) + "\t";
  if (kind == PROGRESS_CLASSW) {
    auto position = SendMessageW(control, PBM_GETPOS, 0, 0);
    auto maximum = SendMessageW(control, PBM_GETRANGE, FALSE, 0);
    line += std::to_string(position) + "/" + std::to_string(maximum);
  } else {
    // Line breaks stay inside the item: "\n" is written as a visible "\\n".
    for (char c : Narrow(TextOf(control))) {
      if (c == '\r') continue;
      line += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
  }
  Print(line);
  return TRUE;
}

struct TitleSearch {
  std::wstring title;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectTitled(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<TitleSearch*>(data);
  if (IsWindowVisible(window) && TextOf(window) == search->title) search->found.push_back(window);
  return TRUE;
}

int Texts(const std::wstring& title) {
  TitleSearch search{title, {}};
  EnumWindows(CollectTitled, reinterpret_cast<LPARAM>(&search));
  for (HWND window : search.found) EnumChildWindows(window, PrintControl, 0);
  return search.found.empty() ? 1 : 0;
}

int Close(const std::wstring& title) {
  TitleSearch search{title, {}};
  EnumWindows(CollectTitled, reinterpret_cast<LPARAM>(&search));
  for (HWND window : search.found) PostMessageW(window, WM_CLOSE, 0, 0);
  return search.found.empty() ? 1 : 0;
}

int Answer(const std::wstring& title) {
  TitleSearch search{title, {}};
  EnumWindows(CollectTitled, reinterpret_cast<LPARAM>(&search));
  for (HWND box : search.found) {
    LRESULT reply = SendMessageW(box, DM_GETDEFID, 0, 0);
    WORD id = HIWORD(reply) == DC_HASDEFID ? LOWORD(reply) : IDOK;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
  }
  return search.found.empty() ? 1 : 0;
}

DWORD FindProcess(const std::wstring& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  DWORD id = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && id == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (lstrcmpiW(entry.szExeFile, name.c_str()) == 0) id = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return id;
}

int ExitCode(const std::wstring& name) {
  DWORD id = FindProcess(name);
  HANDLE process =
      id == 0 ? nullptr : OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) {
    Print("no such process");
    return 1;
  }
  DWORD code = 0;
  bool ended = WaitForSingleObject(process, 120000) == WAIT_OBJECT_0;
  bool read = ended && GetExitCodeProcess(process, &code);
  CloseHandle(process);
  if (!read) {
    Print("still running");
    return 1;
  }
  Print(std::to_string(code));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"texts") return Texts(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"close") return Close(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"answer") return Answer(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"exit-code") return ExitCode(argv[2]);
  Print("usage: window-probe texts TITLE | close TITLE | answer TITLE | exit-code NAME");
  return 2;
}
