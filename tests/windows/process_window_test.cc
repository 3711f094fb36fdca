// The process and window services on the system itself: a copy of this
// program, started with "--window TITLE", shows a top-level window with a
// button inside and waits; the tests find it, read its owner and end it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/process.h"
#include "platform/win32/wide.h"
#include "platform/window.h"

namespace {

bool stubborn = false;  // the window refuses WM_CLOSE

LRESULT CALLBACK ChildWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE && stubborn) return 0;
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(window, message, wParam, lParam);
}

int RunWindow(const std::wstring& title) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = ChildWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"ProcessWindowTest";
  RegisterClassW(&windowClass);
  HWND top = CreateWindowW(L"ProcessWindowTest", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                           nullptr, nullptr, windowClass.hInstance, nullptr);
  CreateWindowW(L"BUTTON", L"inner", WS_CHILD | WS_VISIBLE, 0, 0, 80, 20, top, nullptr,
                windowClass.hInstance, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

// A running copy of this program with a window titled `title`.
struct WindowProcess {
  PROCESS_INFORMATION info{};
  uint64_t window = 0;

  WindowProcess(const std::string& title, bool refuseClose) {
    std::wstring command = L"\"" + platform::win32::Widen(platform::ExecutablePath()) +
                           L"\" --window \"" + platform::win32::Widen(title) + L"\"" +
                           (refuseClose ? L" --stubborn" : L"");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
      return;
    for (int i = 0; i < 200 && window == 0; ++i) {
      window = platform::FindTopLevelWindowByTitle(title);
      if (window == 0) Sleep(50);
    }
  }
  ~WindowProcess() {
    if (info.hProcess != nullptr) {
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, 5000);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
  }
  uint32_t id() const { return info.dwProcessId; }
  bool Ended() const { return WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0; }
};

std::string ExeName() {
  std::string path = platform::ExecutablePath();
  return path.substr(path.find_last_of("\\/") + 1);
}

TEST(WindowServices, OwnerIsReadFromTheTopLevelWindow) {
  WindowProcess child("进程窗口 owner", false);
  ASSERT_NE(child.window, 0u);
  HWND top = reinterpret_cast<HWND>(static_cast<uintptr_t>(child.window));
  HWND inner = FindWindowExW(top, nullptr, L"BUTTON", nullptr);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(platform::WindowOwnerProcess(child.window), child.id());
  EXPECT_EQ(platform::WindowOwnerProcess(reinterpret_cast<uintptr_t>(inner)), child.id());
  EXPECT_EQ(platform::WindowOwnerProcess(0), 0u);
  EXPECT_EQ(platform::WindowOwnerProcess(0x7ffffff0), 0u);
  // Titles match exactly.
  EXPECT_EQ(platform::FindTopLevelWindowByTitle("进程窗口 OWNER"), 0u);
  EXPECT_EQ(platform::FindTopLevelWindowByTitle("进程窗口"), 0u);
  EXPECT_EQ(platform::FindTopLevelWindowByTitle(""), 0u);
}

TEST(ProcessServices, ListAndPaths) {
  WindowProcess child("process list", false);
  ASSERT_NE(child.window, 0u);
  std::vector<platform::ProcessRecord> list = platform::ListProcesses();
  EXPECT_TRUE(
      std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.id < b.id; }));
  auto find = [&](uint32_t id) {
    return std::find_if(list.begin(), list.end(), [id](auto& r) { return r.id == id; });
  };
  ASSERT_NE(find(child.id()), list.end());
  EXPECT_EQ(find(child.id())->executableName, ExeName());
  ASSERT_NE(find(platform::CurrentProcessId()), list.end());
  EXPECT_EQ(platform::ProcessExecutablePath(child.id()), platform::ExecutablePath());
  EXPECT_EQ(platform::ProcessExecutablePath(0), "");
  EXPECT_TRUE(platform::ProcessRunning(child.id()));
  EXPECT_EQ(platform::RunDirectory() + "\\" + ExeName(), platform::ExecutablePath());
}

TEST(ProcessServices, HoldsOnlyAnotherProcessOfTheGivenFile) {
  WindowProcess child("process hold", false);
  ASSERT_NE(child.window, 0u);
  platform::ProcessHandle handle;
  EXPECT_FALSE(platform::HoldProcess(child.id(), "C:\\windows\\notepad.exe", handle));
  EXPECT_FALSE(platform::HoldProcess(child.id(), "", handle));
  EXPECT_FALSE(
      platform::HoldProcess(platform::CurrentProcessId(), platform::ExecutablePath(), handle));
  EXPECT_EQ(handle.id, 0u);
  // File names compare without regard to letter case.
  std::string path = platform::ExecutablePath();
  std::transform(path.begin(), path.end(), path.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  ASSERT_TRUE(platform::HoldProcess(child.id(), path, handle));
  platform::ReleaseProcess(handle);
  EXPECT_FALSE(child.Ended());
}

// Ending returns only once the process is gone: asked by WM_CLOSE first, and
// ended outright when it refuses.
TEST(ProcessServices, TerminateWaitsUntilTheProcessHasEnded) {
  for (bool refuse : {false, true}) {
    WindowProcess child(refuse ? "process stubborn" : "process polite", refuse);
    ASSERT_NE(child.window, 0u);
    platform::ProcessHandle handle;
    ASSERT_TRUE(platform::HoldProcess(child.id(), platform::ExecutablePath(), handle));
    EXPECT_TRUE(platform::TerminateProcess(handle)) << refuse;
    EXPECT_TRUE(child.Ended()) << refuse;
    EXPECT_FALSE(platform::ProcessRunning(child.id())) << refuse;
    DWORD code = 0;
    GetExitCodeProcess(child.info.hProcess, &code);
    EXPECT_EQ(code, refuse ? 1u : 0u) << refuse;
    EXPECT_EQ(handle.id, 0u);
  }
}

// By window title, else by file name; the caller's own process is never
// ended, though its file is the same.
TEST(ProcessServices, EndProcessByNameNeverTheCaller) {
  WindowProcess byTitle("end by title", false);
  ASSERT_NE(byTitle.window, 0u);
  EXPECT_FALSE(platform::EndProcessByName("end by title", "C:\\other.exe"));
  EXPECT_FALSE(byTitle.Ended());
  EXPECT_TRUE(platform::EndProcessByName("end by title", platform::ExecutablePath()));
  EXPECT_TRUE(byTitle.Ended());

  WindowProcess byName("end by name", false);
  ASSERT_NE(byName.window, 0u);
  EXPECT_TRUE(platform::EndProcessByName(ExeName(), platform::ExecutablePath()));
  EXPECT_TRUE(byName.Ended());
  EXPECT_FALSE(platform::EndProcessByName(ExeName(), platform::ExecutablePath()));
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetProgramArguments(argc, argv);
  std::vector<std::string> args = platform::ProgramArguments();
  if (args.size() >= 2 && args[0] == "--window") {
    stubborn = args.size() >= 3 && args[2] == "--stubborn";
    return RunWindow(platform::win32::Widen(args[1]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
