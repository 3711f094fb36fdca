// The download driving and the main window's close question, with a stand-in
// engine and window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "tests/support/fake_runtime.h"
#include "tests/support/test_util.h"
#include "updater/app.h"
#include "updater/engine_port.h"
#include "updater/install.h"
#include "updater/main_window.h"
#include "updater/progress.h"
#include "updater/state.h"

namespace {

using platform::ui::Answer;
using platform::ui::Buttons;
using platform::ui::Icon;

// The stand-in engine's answers and what was asked of it.
struct FakeEngine {
  int32_t done = 0;
  int32_t speed = 0;
  int samples = 0;      // TakeSpeedSample calls
  uint64_t now = 1000;  // the clock's reading, in ms
  int addCalls = 0;
  int startResult = 1;
  int starts = 0;
  int localPathCalls = 0;
  std::string path;  // LocalPath's answer when set
};
FakeEngine fake;

const upd::EnginePort kFakePort{
    [](int32_t, int32_t, int32_t) { return 1; },
    [](dl::Download&, const dl::TaskParam&) {
      ++fake.starts;
      return fake.startResult;
    },
    [](dl::Download&) {
      ++fake.localPathCalls;
      if (!fake.path.empty()) return fake.path;
      return std::string("/run/pkg(") + std::to_string(fake.localPathCalls) + ").zip";
    },
    [](dl::Download&) {
      ++fake.addCalls;
      return 1;
    },
    [](dl::Download&) { return fake.done; },
    [](dl::Download&) {
      ++fake.samples;
      return fake.speed;
    },
    [] { return fake.now; },
};

class UpdaterLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeEngine{};
    upd::SetEngineForTesting(&kFakePort);
    upd::AttachRuntime(&ui);
    upd::InitGlobals();
  }
  void TearDown() override {
    upd::ReleaseGlobals();
    upd::SetEngineForTesting(nullptr);
    upd::AttachRuntime(nullptr);
  }

  intptr_t Event(int32_t code, intptr_t second = 0) {
    return upd::OnDownloadEvent(code, 0, second, 0, nullptr);
  }

  testing_support::FakeRuntime ui;
};

TEST(Amounts, TwoDecimalsAndThousandsSeparators) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0.00"},
      {512, "512.00"},
      {1023, "1,023.00"},
      {1536 / 1024.0, "1.50"},
      {1048575 / 1024.0, "1,024.00"},
      {-1023, "-1,023.00"},
      {-1, "-1.00"},
      {-2147483648.0, "-2,147,483,648.00"},
      {999.994, "999.99"},
      {999.995, "1,000.00"},
      // halves go away from zero
      {0.125, "0.13"},
      {-0.125, "-0.13"},
      {1.005, "1.01"},
      {100, "100.00"},
      {123456.5, "123,456.50"},
      {0.001, "0.00"},
      // the exponent form is left without separators
      {1e20, "1e+20.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upd::FormatAmount(c.value), c.text) << c.value;
  }
}

TEST(Amounts, SpeedTextByThresholds) {
  struct Case {
    int32_t speed;
    const char* text;
  } cases[] = {
      {0, "0.00 Bytes/S"},        {512, "512.00 Bytes/S"}, {1023, "1,023.00 Bytes/S"},
      {-5, "-5.00 Bytes/S"},      {1024, "1.00 KB/S"},     {1536, "1.50 KB/S"},
      {1048575, "1,024.00 KB/S"}, {1048576, "1.00 MB/S"},  {1073741823, "1,024.00 MB/S"},
      {1073741824, ""},           {INT32_MAX, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upd::SpeedText(c.speed), c.text) << c.speed;
  }
}

TEST(Amounts, KeepTheirPointUnderAUserLocaleWithADecimalComma) {
  // The window toolkit takes on the user's locale when it starts.
  testing_support::TempDir tmp;
  auto made = testing_support::RunProgram(
      {"/usr/bin/localedef", "-i", "de_DE", "-f", "ISO-8859-1", tmp.path() + "/de_DE"});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  setenv("LOCPATH", tmp.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE"), nullptr);
  char probe[8];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");
  EXPECT_EQ(upd::SpeedText(1536), "1.50 KB/S");
  EXPECT_EQ(upd::FormatAmount(1048575 / 1024.0), "1,024.00");
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST_F(UpdaterLogic, AsksForOneConnectionPerFull20480BytesAtMostTen) {
  struct Case {
    int32_t size;
    int requests;
  } cases[] = {{0, 0},          {20479, 0},  {20480, 1},   {40959, 1},
               {40960, 2},      {204799, 9}, {204800, 10}, {10 * 1024 * 1024, 10},
               {INT32_MAX, 10}, {-20480, 0}};
  for (const Case& c : cases) {
    fake.addCalls = 0;
    EXPECT_EQ(Event(dl::SizeKnown, c.size), 1);
    EXPECT_EQ(fake.addCalls, c.requests) << c.size;
    EXPECT_EQ(upd::Globals()->packageSize, c.size);
  }
}

TEST_F(UpdaterLogic, LabelIsPercentThreeBlanksAndSpeed) {
  // before the size is known the bar stays at 0
  fake.done = 5000;
  fake.speed = 1023;
  Event(dl::BytesReceived, 5000);
  EXPECT_EQ(ui.label, "0%   1,023.00 Bytes/S");
  EXPECT_EQ(ui.position, 0);

  Event(dl::SizeKnown, 200000);
  struct Case {
    int32_t done;
    int32_t speed;
    int position;
    const char* label;
  } cases[] = {
      {0, 0, 0, "0%   0.00 Bytes/S"},
      {1999, 512, 0, "0%   512.00 Bytes/S"},
      {2000, 1024, 1, "1%   1.00 KB/S"},
      {100000, 1536, 50, "50%   1.50 KB/S"},
      {199999, 1048575, 99, "99%   1,024.00 KB/S"},
      {200000, 1048576, 100, "100%   1.00 MB/S"},
      // bytes received twice after a retry: drawn full, shown as stored
      {210000, 1073741824, 105, "105%   "},
  };
  for (const Case& c : cases) {
    fake.done = c.done;
    fake.speed = c.speed;
    fake.now += 1000;  // one sample a second: the rate is the sample
    EXPECT_EQ(Event(dl::BytesReceived, 100), 1);
    EXPECT_EQ(ui.position, c.position);
    EXPECT_EQ(ui.label, c.label);
  }
}

// The speed is a rate over the time between samples, whatever the number of
// receives in between: at 15 MB/s with a receive every 20 KB the label shows
// 15 MB/S, not the 20 KB of the last receive or the 0 of a sample just taken.
TEST_F(UpdaterLogic, SpeedIsTheSampleOverTheTimeSinceTheLastOne) {
  Event(dl::SizeKnown, 100 << 20);
  fake.speed = 0;
  Event(dl::BytesReceived, 20480);  // the first sample, a second after the start
  int samples = fake.samples;
  for (int i = 0; i < 10; ++i) {
    fake.now += 40;
    Event(dl::BytesReceived, 20480);
  }
  EXPECT_EQ(fake.samples, samples) << "no sample within half a second";
  EXPECT_EQ(ui.label, "0%   0.00 Bytes/S");
  fake.now += 600;                // one second since the last sample
  fake.speed = 15 * 1024 * 1024;  // the bytes of that second
  Event(dl::BytesReceived, 20480);
  EXPECT_EQ(ui.label, "0%   15.00 MB/S");
  fake.now += 100;
  fake.speed = 20480;
  Event(dl::BytesReceived, 20480);
  EXPECT_EQ(ui.label, "0%   15.00 MB/S") << "shown until the next sample";
  fake.now += 1900;  // two seconds: half the sample a second
  fake.speed = 4 * 1024 * 1024;
  Event(dl::BytesReceived, 20480);
  EXPECT_EQ(ui.label, "0%   2.00 MB/S");
}

TEST_F(UpdaterLogic, BarStoresAtMost32767) {
  Event(dl::SizeKnown, 1);
  fake.done = 1000;
  Event(dl::BytesReceived, 1000);
  EXPECT_EQ(ui.label, "32767%   0.00 Bytes/S");
}

TEST_F(UpdaterLogic, EveryEventRefreshesThePackagePathAndOnlyFileExistsAnswersZero) {
  const int32_t codes[] = {dl::ConnectionStarted, dl::SegmentStarted,   dl::SegmentSwitched,
                           dl::ConnectionEnded,   dl::ConnectionFailed, 99};
  int calls = 0;
  for (int32_t code : codes) {
    EXPECT_EQ(Event(code), 1);
    EXPECT_EQ(upd::Globals()->packagePath, "/run/pkg(" + std::to_string(++calls) + ").zip");
  }
  EXPECT_EQ(Event(dl::FileExists, 100), 0);
  EXPECT_EQ(upd::Globals()->packagePath, "/run/pkg(" + std::to_string(++calls) + ").zip");
  EXPECT_EQ(ui.label, "");
}

TEST_F(UpdaterLogic, IncompleteDownloadSaysSoAndEndsTheQuestion) {
  ui.endsWhenUpdateEnds = true;
  struct Case {
    bool sizeKnown;
    int32_t size;
    int32_t done;
  } cases[] = {{true, 100000, 99999}, {true, 100000, 100001}, {false, 0, 0}};
  testing_support::TempDir tmp;
  for (const Case& c : cases) {
    upd::ReleaseGlobals();
    upd::InitGlobals();
    ui.quitCount = 0;
    upd::Globals()->downloading = 1;
    fake.path = tmp.File("pkg.zip");
    testing_support::WriteFile(fake.path, "partial");
    if (c.sizeKnown) Event(dl::SizeKnown, c.size);
    fake.done = c.done;
    upd::OnDownloadMessage(nullptr, "", "连接失败", dl::kStatusError, nullptr);
    Event(dl::TaskFinished, c.size);
    // the incomplete package goes; a task that never told a size created no
    // file, so one at its path is not its own
    EXPECT_EQ(platform::FileExists(fake.path), !c.sizeKnown);
    EXPECT_EQ(ui.label, upd::kDownloadFailedText);
    EXPECT_EQ(upd::Globals()->downloading, 0);
    // a box says so, with the engine's last error
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, std::string(upd::kDownloadFailedText) + "\n连接失败");
    EXPECT_EQ(ui.messages[0].icon, Icon::Error);
    ui.messages.clear();
    EXPECT_EQ(ui.quitCount, 1);
    EXPECT_EQ(ui.exitCode, 1);
  }
}

// Holds the install at its first step until the test lets it go on.
class HeldRuntime : public testing_support::FakeRuntime {
 public:
  void ProcessPendingEvents() override {
    std::unique_lock<std::mutex> hold(gate);
    held = true;
    changed.notify_all();
    changed.wait(hold, [this] { return goOn; });
  }
  void GoOn() {
    std::lock_guard<std::mutex> hold(gate);
    goOn = true;
    changed.notify_all();
  }
  std::mutex gate;
  std::condition_variable changed;
  bool held = false;
  bool goOn = false;
};

TEST_F(UpdaterLogic, ClosingDuringTheInstallWaitsUntilEveryFileIsInPlace) {
  testing_support::TempDir tmp;
  std::string run = tmp.Folder("run");
  testing_support::WriteFile(run + "/app.bin", "old");
  fake.path = run + "/pkg.zip";
  auto zip = testing_support::RunProgram({"/usr/bin/python3", "-c",
                                          "import sys,zipfile\n"
                                          "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                                          "  z.writestr('app.bin','new')\n",
                                          fake.path});
  ASSERT_EQ(zip.exitCode, 0) << zip.errors;
  HeldRuntime held;
  upd::AttachRuntime(&held);
  upd::Globals()->runDirectory = run;
  upd::Globals()->downloading = 1;
  Event(dl::SizeKnown, 1000);
  fake.done = 1000;

  std::thread task([&] { Event(dl::TaskFinished, 1000); });
  {
    std::unique_lock<std::mutex> hold(held.gate);
    held.changed.wait(hold, [&] { return held.held; });
  }
  std::atomic<bool> ended{false};
  std::thread exitRoutine([&] {
    upd::ReleaseGlobals();
    ended = true;
  });
  // longer than the exit routine waits for a callback that shows a message
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(ended);
  held.GoOn();
  task.join();
  exitRoutine.join();
  EXPECT_EQ(testing_support::ReadFile(run + "/app.bin"), "new");
  EXPECT_FALSE(platform::PathExists(fake.path));
  upd::AttachRuntime(&ui);
}

TEST_F(UpdaterLogic, FailedStartSaysSoWithoutAsking) {
  fake.startResult = 0;
  upd::StartUpdate();
  EXPECT_EQ(fake.starts, 1);
  EXPECT_TRUE(ui.labelVisible);
  EXPECT_TRUE(ui.barVisible);
  EXPECT_EQ(ui.label, upd::kDownloadFailedText);
  EXPECT_EQ(upd::Globals()->downloading, 0);
  // a windowed runtime keeps the window for the user
  EXPECT_EQ(ui.quitCount, 0);
}

TEST_F(UpdaterLogic, StartFillsTheTaskParameters) {
  upd::Globals()->packageAddress = "http://127.0.0.1:1/pkg.zip";
  upd::StartUpdate();
  const dl::TaskParam& p = upd::Globals()->taskParam;
  EXPECT_EQ(upd::Globals()->downloading, 1);
  EXPECT_EQ(p.Options, 1);
  EXPECT_STREQ(p.Address, "http://127.0.0.1:1/pkg.zip");
  EXPECT_STREQ(p.Password, "");
  EXPECT_STREQ(p.UserName, "anonymous");
  EXPECT_EQ(p.EventCallback, &upd::OnDownloadEvent);
  std::string save = p.SavePath;
  EXPECT_EQ(save.back(), '/');
  EXPECT_EQ(p.ConnectionCount, 1);
  EXPECT_EQ(p.ReceiveTimeout, 20000);
  EXPECT_EQ(p.StopWait, 1000);
  EXPECT_EQ(p.ReadBlockSize, 20480);
  EXPECT_EQ(p.TransferMode, 1);
  EXPECT_STREQ(p.BinaryExtensions, ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm");
  EXPECT_EQ(p.ProxyServer, nullptr);
  EXPECT_EQ(p.Referer, nullptr);
  // no caller window: nothing was looked up to be ended
  EXPECT_EQ(upd::Globals()->callerProcessName, "");
}

TEST_F(UpdaterLogic, EventsAfterTheExitRoutineAreIgnored) {
  Event(dl::SizeKnown, 100);
  upd::ReleaseGlobals();
  fake.done = 5;
  EXPECT_EQ(Event(dl::TaskFinished, 5), 1);
  EXPECT_EQ(Event(dl::FileExists, 5), 0);
  EXPECT_EQ(ui.label, "");
  upd::InitGlobals();
}

TEST_F(UpdaterLogic, ClosingBeforeOrAfterTheDownloadAsksNothing) {
  EXPECT_TRUE(upd::OnCloseQuery());
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(ui.exitCode, 0);
  EXPECT_FALSE(ui.alwaysOnTop);
}

TEST_F(UpdaterLogic, ClosingAfterTheUpdateEndsWithHowItEnded) {
  for (int outcome : {1, 0}) {
    ui.quitCount = 0;
    upd::UpdateEnded(outcome);
    EXPECT_TRUE(upd::OnCloseQuery());
    EXPECT_EQ(ui.exitCode, outcome);
  }
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(UpdaterLogic, ClosingDuringTheDownloadAsks) {
  upd::Globals()->downloading = 1;
  ui.alwaysOnTop = true;
  ui.answer = Answer::No;
  EXPECT_FALSE(upd::OnCloseQuery());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, upd::kCloseQuestion);
  EXPECT_EQ(ui.messages[0].caption, "是否取消");
  EXPECT_EQ(ui.messages[0].buttons, Buttons::YesNo);
  EXPECT_EQ(ui.messages[0].icon, Icon::Question);
  EXPECT_TRUE(ui.alwaysOnTop);
  EXPECT_EQ(ui.quitCount, 0);

  ui.answer = Answer::Yes;
  EXPECT_TRUE(upd::OnCloseQuery());
  EXPECT_FALSE(ui.alwaysOnTop);
  EXPECT_EQ(ui.quitCount, 1);
  EXPECT_EQ(ui.exitCode, 1) << "a cancelled update is not installed";
}

TEST_F(UpdaterLogic, NoToAQuestionThatTheEndOfTheUpdateMadeMootChangesNothing) {
  upd::Globals()->downloading = 1;
  ui.alwaysOnTop = true;
  ui.answer = Answer::No;
  ui.whileAsking = [] { upd::Globals()->downloading = 0; };
  EXPECT_FALSE(upd::OnCloseQuery());
  EXPECT_FALSE(ui.alwaysOnTop);
  EXPECT_EQ(ui.quitCount, 0);
}

}  // namespace
