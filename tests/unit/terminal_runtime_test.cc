// The terminal runtime off a terminal: what it writes, how it answers, and
// close requests by signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "tests/support/test_util.h"

namespace {

using platform::ui::Answer;
using platform::ui::Buttons;
using platform::ui::Control;
using platform::ui::Icon;

// Runs the runtime with stdin from /dev/null and stderr into a file.
class TerminalRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = tmp_.File("stderr");
    savedIn_ = dup(0);
    savedErr_ = dup(2);
    int in = open("/dev/null", O_RDONLY);
    int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(err, 2);
    close(in);
    close(err);
    ui_ = platform::ui::CreateTerminalRuntime();
  }
  void TearDown() override {
    ui_.reset();
    dup2(savedIn_, 0);
    dup2(savedErr_, 2);
    close(savedIn_);
    close(savedErr_);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadFile(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing_support::TempDir tmp_;
  std::string log_;
  int savedIn_ = -1;
  int savedErr_ = -1;
  std::unique_ptr<platform::ui::Runtime> ui_;
};

TEST_F(TerminalRuntime, WritesALineAtEachPhaseAndAtMostOnceASecondWithin) {
  platform::ui::WindowHandlers handlers;
  handlers.initialLabel = "已检测到新版本，正在更新中……";
  handlers.onCreate = [&] {
    ui_->SetVisible(Control::Label, true);
    ui_->SetVisible(Control::ProgressBar, true);
    for (int i = 0; i <= 100; ++i) {
      ui_->SetProgressPosition(i);
      ui_->SetText(Control::Label, std::to_string(i) + "%   1.00 KB/S");
    }
    ui_->SetText(Control::Label, "下载完成");
    ui_->Quit(0);
  };
  EXPECT_EQ(ui_->Run(handlers), 0);
  std::vector<std::string> lines = Lines();
  int progress = 0;
  for (const std::string& line : lines) {
    if (line.find("KB/S") != std::string::npos) ++progress;
  }
  // the first of the phase, perhaps one a second later; never one per change
  EXPECT_GE(progress, 1);
  EXPECT_LE(progress, 3);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[####################] 下载完成");
}

TEST_F(TerminalRuntime, MessageBoxesShowCaptionAndTextAndAnswerWithoutATerminal) {
  EXPECT_EQ(ui_->MessageBox("完成了", "", Buttons::Ok, Icon::None), Answer::Ok);
  EXPECT_EQ(ui_->MessageBox("要关闭吗？", "是否取消", Buttons::YesNo, Icon::Question), Answer::Yes);
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "信息：完成了");
  EXPECT_EQ(lines[1], "是否取消：要关闭吗？");
}

TEST_F(TerminalRuntime, KeepsTheBarWithinItsStoredRange) {
  ui_->SetProgressPosition(-5);
  EXPECT_EQ(ui_->ProgressPosition(), 0);
  ui_->SetProgressPosition(105);
  EXPECT_EQ(ui_->ProgressPosition(), 105);
  ui_->SetProgressPosition(40000);
  EXPECT_EQ(ui_->ProgressPosition(), 32767);
  ui_->SetText(Control::Label, "x");
  EXPECT_EQ(ui_->Text(Control::Label), "x");
}

TEST_F(TerminalRuntime, ASignalAsksToCloseAndThePageCountsAsLoaded) {
  std::atomic<int> asked{0};
  std::atomic<int> loaded{0};
  std::thread sender;
  platform::ui::WindowHandlers handlers;
  // Requests that come while a question is open ask the same and are
  // dropped, so the sender repeats until it is granted.
  handlers.title = "更新程序";
  handlers.initialLabel = "开始";
  handlers.onCreate = [&] {
    EXPECT_EQ(ui_->Text(Control::Label), "开始");
    ui_->Navigate("http://127.0.0.1:1/page.html");
    sender = std::thread([&] {
      // the first request is refused, a later one granted
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(getpid(), SIGTERM);
      while (asked < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (asked == 1) kill(getpid(), SIGINT);
      }
    });
  };
  handlers.onPageLoaded = [&] { ++loaded; };
  handlers.onCloseQuery = [&] { return ++asked == 2; };
  EXPECT_EQ(ui_->Run(handlers), 0);
  sender.join();
  // The program is on its way out now: requests that still come (the
  // sender's last one, a closing terminal's hang-ups) must not end it.
  for (int again : {SIGTERM, SIGINT, SIGHUP}) kill(getpid(), again);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(Lines().at(0), "页面：http://127.0.0.1:1/page.html");
  EXPECT_EQ(Lines().at(1), "更新程序");
}

TEST_F(TerminalRuntime, QuitFromAnotherThreadEndsTheLoopWithItsCode) {
  std::thread quitter;
  platform::ui::WindowHandlers handlers;
  handlers.onCreate = [&] {
    quitter = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ui_->Quit(1);
      ui_->Quit(0);  // the first code holds
    });
  };
  EXPECT_EQ(ui_->Run(handlers), 1);
  quitter.join();
}

// What the master side of a pseudo-terminal receives within `ms`.
std::string ReadFor(int master, int ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 20) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// On a terminal, the progress line keeps changing while a question waits for
// its answer: nothing is written after the "[y/n] " until the answer, and the
// line comes back after it.
TEST(TerminalRuntimeOnATerminal, AnOpenQuestionIsNotDrawnOver) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int savedIn = dup(0);
  int savedErr = dup(2);
  dup2(terminal, 0);
  dup2(terminal, 2);
  {
    std::unique_ptr<platform::ui::Runtime> ui = platform::ui::CreateTerminalRuntime();
    ui->SetVisible(Control::Label, true);
    ui->SetVisible(Control::ProgressBar, true);
    std::atomic<bool> stop{false};
    std::thread progress([&] {
      for (int i = 0; !stop; ++i) {
        ui->SetProgressPosition(i % 100);
        ui->SetText(Control::Label, std::to_string(i % 100) + "%   1.00 KB/S");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Answer answer = Answer::No;
    std::thread asker(
        [&] { answer = ui->MessageBox("要关闭吗？", "是否取消", Buttons::YesNo, Icon::Question); });
    std::string shown;
    for (int i = 0; i < 100 && shown.find("[y/n] ") == std::string::npos; ++i) {
      shown += ReadFor(master, 50);
    }
    size_t prompt = shown.find("[y/n] ");
    ASSERT_NE(prompt, std::string::npos) << shown;
    std::string meanwhile = shown.substr(prompt + 6) + ReadFor(master, 400);
    EXPECT_EQ(meanwhile, "") << "drawn over the question";
    ASSERT_EQ(write(master, "y\n", 2), 2);
    asker.join();
    EXPECT_EQ(answer, Answer::Yes);
    std::string after = ReadFor(master, 400);
    EXPECT_NE(after.find("\r["), std::string::npos) << "the line is back: " << after;
    stop = true;
    progress.join();
  }
  dup2(savedIn, 0);
  dup2(savedErr, 2);
  close(savedIn);
  close(savedErr);
  close(terminal);
  close(master);
}

}  // namespace
