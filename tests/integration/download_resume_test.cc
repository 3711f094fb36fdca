// `download -c` against the scripted server: a download cut off by a signal
// goes on from its state file and ends byte for byte as the server's file,
// fetching only what was missing; a changed file, a damaged state or another
// address starts over and says why. Busy answers (429, 408, 503) are waited
// out.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/test_util.h"
#include "tools/resume_state.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunResult;

const std::string& Program() {
  static const std::string program = std::string(TEST_BINARY_DIR) + "/download";
  return program;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::optional<tools::ResumeState> ReadState(const std::string& part) {
  if (!testing_support::PathExists(part + ".state")) return std::nullopt;
  return tools::ParseResumeState(ReadFile(part + ".state"));
}

// The first byte of every ranged request in `requests` from index `from` on.
std::vector<int64_t> RangeStarts(const std::vector<std::string>& requests, size_t from) {
  std::vector<int64_t> starts;
  for (size_t i = from; i < requests.size(); ++i) {
    size_t at = requests[i].find("\"range\": \"bytes=");
    if (at != std::string::npos) starts.push_back(std::atoll(requests[i].c_str() + at + 16));
  }
  return starts;
}

class ResumeDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::PathExists(Program()))
      GTEST_SKIP() << "the download command is not built";
    root_ = dir_.Folder("root");
    bytes_ = testing_support::PatternBytes(400000, 11);
    testing_support::WriteFile(root_ + "/f.bin", bytes_);
  }

  // A fresh folder to download into, ending in "/".
  std::string Out() { return dir_.Folder("out" + std::to_string(++outs_)) + "/"; }

  // Starts `download -n 4 URL OUT`, waits until `ready` holds, sends
  // `signal` and gives the exit code (128 + signal when the signal ended it).
  int Interrupt(const std::string& url, const std::string& out, int signal,
                const std::function<bool(const std::string& output)>& ready) {
    testing_support::TempDir logs;
    testing_support::BackgroundProcess child;
    if (!child.Start({Program(), "-q", "--events", "-n", "4", url, out}, logs.File("output"))) {
      return -1;
    }
    bool seen =
        testing_support::WaitUntil([&] { return ready(ReadFile(logs.File("output"))); }, 30000);
    EXPECT_TRUE(seen) << ReadFile(logs.File("output"));
    child.Signal(signal);
    int code = child.Wait(30000);
    output_ = ReadFile(logs.File("output"));
    return code;
  }

  // Ctrl-C once a few blocks arrived on every connection.
  void CutOff(const std::string& url, const std::string& out) {
    int code = Interrupt(url, out, SIGINT, [](const std::string& output) {
      return CountOf(output, "BytesReceived") >= 8;
    });
    ASSERT_EQ(code, 130) << output_;
    std::optional<tools::ResumeState> state = ReadState(out + "f.bin.part");
    ASSERT_TRUE(state.has_value()) << "a cancel saves the state\n" << output_;
    ASSERT_GT(tools::SavedBytes(state->segments), 0);
    ASSERT_LT(tools::SavedBytes(state->segments), state->size);
  }

  RunResult Continue(const std::string& url, const std::string& out,
                     std::vector<std::string> options = {"-c"}) {
    std::vector<std::string> argv = {Program(),   "-q", "-n",           "4",
                                     "--retries", "3",  "--retry-wait", "10ms"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {url, out});
    return testing_support::RunProgram(argv, 120000);
  }

  // The download ended complete: the file as `expected`, no unfinished file.
  void ExpectComplete(const RunResult& run, const std::string& out, const std::string& expected) {
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_TRUE(ReadFile(out + "f.bin") == expected) << "the file is the server's, byte for byte";
    EXPECT_FALSE(testing_support::PathExists(out + "f.bin.part"));
    EXPECT_FALSE(testing_support::PathExists(out + "f.bin.part.state"));
  }

  testing_support::TempDir dir_;
  std::string root_;
  std::string bytes_;
  std::string output_;
  int outs_ = 0;
};

// Ctrl-C, then -c over four connections: only the bytes that were missing
// are asked for, and the file ends whole. A -c after that finds it complete.
TEST_F(ResumeDownload, ContinuesAfterCtrlCFetchingOnlyWhatWasMissing) {
  httptest::ScriptedHttpServer server(root_, {"slow=50"});
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  CutOff(server.Url("/f.bin"), out);
  tools::ResumeState saved = *ReadState(out + "f.bin.part");
  size_t before = server.Requests().size();

  RunResult run = Continue(server.Url("/f.bin"), out);
  ExpectComplete(run, out, bytes_);
  EXPECT_NE(run.errors.find("download: continuing " + out + "f.bin.part from " +
                            std::to_string(tools::SavedBytes(saved.segments)) + " of 400000 bytes"),
            std::string::npos)
      << run.errors;
  std::vector<int64_t> starts = RangeStarts(server.Requests(), before);
  EXPECT_GE(starts.size(), 2u) << "more than one connection continued";
  for (int64_t start : starts) {
    for (const dl::SavedSegment& s : saved.segments) {
      EXPECT_FALSE(start >= s.start && start < s.start + s.done)
          << "bytes from " << start << " were on the disk already";
    }
  }

  before = server.Requests().size();
  run = Continue(server.Url("/f.bin"), out);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.errors.find("f.bin is complete already"), std::string::npos) << run.errors;
  EXPECT_TRUE(RangeStarts(server.Requests(), before).empty());
  EXPECT_FALSE(testing_support::PathExists(out + "f.bin(1)"));
}

// SIGKILL leaves no chance to save: the state written while the download ran
// claims only bytes that are in the file, and -c goes on from it.
TEST_F(ResumeDownload, ContinuesAfterAKillFromTheLastSavedState) {
  httptest::ScriptedHttpServer server(root_, {"slow=100"});
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  std::string part = out + "f.bin.part";
  int code = Interrupt(server.Url("/f.bin"), out, SIGKILL, [&](const std::string&) {
    std::optional<tools::ResumeState> state = ReadState(part);
    return state && tools::SavedBytes(state->segments) > 0;
  });
  ASSERT_EQ(code, 128 + SIGKILL) << output_;
  std::optional<tools::ResumeState> saved = ReadState(part);
  ASSERT_TRUE(saved.has_value());
  std::string partial = ReadFile(part);
  ASSERT_EQ(partial.size(), bytes_.size());
  for (const dl::SavedSegment& s : saved->segments) {
    EXPECT_TRUE(partial.compare(s.start, s.done, bytes_, s.start, s.done) == 0)
        << "the state claims bytes from " << s.start << " that are not in the file";
  }

  RunResult run = Continue(server.Url("/f.bin"), out);
  ExpectComplete(run, out, bytes_);
  EXPECT_NE(run.errors.find("from " + std::to_string(tools::SavedBytes(saved->segments)) +
                            " of 400000 bytes"),
            std::string::npos)
      << run.errors;
}

// What cannot be continued starts over, says why in one line, and ends as
// the server's file is now.
TEST_F(ResumeDownload, StartsOverAndSaysWhyWhenItCannotContinue) {
  std::string other = testing_support::PatternBytes(400000, 12);
  std::string shorter = testing_support::PatternBytes(300000, 13);
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    // What happens between the runs, given the unfinished file.
    std::function<void(const std::string& part)> meanwhile;
    std::string expected;  // the server's file for the second run
    const char* said;      // after "download: starting over: "; "" for nothing said
    std::string secondPath = "/f.bin";
    std::vector<std::string> secondOptions = {"-c"};
  };
  auto serve = [&](const std::string& bytes) {
    return
        [this, bytes](const std::string&) { testing_support::WriteFile(root_ + "/f.bin", bytes); };
  };
  auto later = [this](const std::string&) {
    std::filesystem::path file = root_ + "/f.bin";
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) + std::chrono::hours(1));
  };
  const Case cases[] = {
      {"another size",
       {},
       serve(shorter),
       shorter,
       "the file on the server changed: 300000 bytes, not 400000"},
      {"the same size, another ETag",
       {"content-etag"},
       serve(other),
       other,
       "the file on the server changed: its validator is"},
      {"the same size, another Last-Modified",
       {"no-etag"},
       later,
       bytes_,
       "the file on the server changed: its validator is"},
      {"no validator",
       {"no-validator"},
       [](const std::string&) {},
       bytes_,
       "the server gives no ETag or Last-Modified"},
      {"the state cut short",
       {},
       [](const std::string& part) {
         std::string state = ReadFile(part + ".state");
         testing_support::WriteFile(part + ".state", state.substr(0, state.size() / 2));
       },
       bytes_,
       "is damaged or unreadable"},
      {"a digit of the state changed",
       {},
       [](const std::string& part) {
         std::string state = ReadFile(part + ".state");
         size_t digit = state.find("segment 0 ") + 10;
         state[digit] = state[digit] == '9' ? '8' : '9';
         testing_support::WriteFile(part + ".state", state);
       },
       bytes_,
       "is damaged or unreadable"},
      {"the state of another address",
       {},
       [](const std::string&) {},
       bytes_,
       "is for another address",
       "/~slow=1/f.bin"},
      {"without -c", {}, [](const std::string&) {}, bytes_, "", "/f.bin", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::WriteFile(root_ + "/f.bin", bytes_);
    std::vector<std::string> faults = c.faults;
    faults.push_back("slow=50");
    httptest::ScriptedHttpServer server(root_, faults);
    ASSERT_TRUE(server.ok());
    std::string out = Out();
    CutOff(server.Url("/f.bin"), out);
    c.meanwhile(out + "f.bin.part");
    RunResult run = Continue(server.Url(c.secondPath), out, c.secondOptions);
    ExpectComplete(run, out, c.expected);
    EXPECT_EQ(run.errors.find("continuing"), std::string::npos) << run.errors;
    if (*c.said != '\0') {
      EXPECT_NE(run.errors.find(std::string("download: starting over: ")), std::string::npos)
          << run.errors;
      EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
    } else {
      EXPECT_EQ(run.errors.find("starting over"), std::string::npos) << run.errors;
    }
  }
}

// A server that turns out to serve no ranges, by its probe's Accept-Ranges:
// none or by a whole file in answer to the first range request, has the
// download start over from offset 0, say why, and end as the server's file:
// none of the unfinished file's bytes stays, not even those its state claimed.
TEST_F(ResumeDownload, AServerWithoutRangesStartsOverFromTheStart) {
  struct Case {
    const char* path;
    const char* said;  // after "download: starting over: "
    // Range requests of the continued run; none: a fresh download's own.
    std::optional<size_t> rangedRequests;
  };
  const Case cases[] = {
      {"/~ignore-range/f.bin", "the server ignores ranges", 1},
      {"/~ignore-range,accept-ranges=none/f.bin",
       "the server can only send the file from its start", std::nullopt},
  };
  httptest::ScriptedHttpServer server(root_);
  ASSERT_TRUE(server.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = Out();
    // The first half claimed, the second missing: the first range request
    // asks from offset 200000 for a segment with nothing done.
    testing_support::WriteFile(out + "f.bin.part", testing_support::PatternBytes(400000, 99));
    tools::ResumeState state;
    state.address = server.Url(c.path);
    state.size = 400000;
    state.validator = "\"v0-400000\"";
    state.segments = {{0, 200000, 200000}, {200000, 200000, 0}};
    testing_support::WriteFile(out + "f.bin.part.state", tools::FormatResumeState(state));
    size_t before = server.Requests().size();

    RunResult run = Continue(server.Url(c.path), out);
    ExpectComplete(run, out, bytes_);
    EXPECT_NE(run.errors.find(std::string("download: starting over: ") + c.said), std::string::npos)
        << run.errors;
    if (c.rangedRequests) {
      EXPECT_EQ(RangeStarts(server.Requests(), before).size(), *c.rangedRequests)
          << "no further connection asks for a range";
    }
  }
}

// A second download of the same file while the first still writes NAME.part,
// with -c or without, leaves it alone and says so; the first one's work then
// continues to the whole file.
TEST_F(ResumeDownload, ASecondDownloadOfTheSameFileLeavesTheFirstAlone) {
  httptest::ScriptedHttpServer server(root_, {"slow=100"});
  ASSERT_TRUE(server.ok());
  std::string out = Out();
  std::string part = out + "f.bin.part";
  testing_support::TempDir logs;
  testing_support::BackgroundProcess first;
  ASSERT_TRUE(
      first.Start({Program(), "-q", "-n", "4", server.Url("/f.bin"), out}, logs.File("output")));
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        std::optional<tools::ResumeState> state = ReadState(part);
        return state && tools::SavedBytes(state->segments) > 0;
      },
      30000));
  for (std::vector<std::string> options : {std::vector<std::string>{"-c"}, {}}) {
    SCOPED_TRACE(options.empty() ? "without -c" : "with -c");
    RunResult second = Continue(server.Url("/f.bin"), out, options);
    EXPECT_EQ(second.exitCode, 1) << second.errors;
    EXPECT_NE(second.errors.find(part + " is being written by another download"), std::string::npos)
        << second.errors;
    EXPECT_TRUE(testing_support::PathExists(part + ".state"));
    EXPECT_FALSE(testing_support::PathExists(out + "f.bin"));
  }
  first.Signal(SIGINT);
  ASSERT_EQ(first.Wait(30000), 130) << ReadFile(logs.File("output"));
  ExpectComplete(Continue(server.Url("/f.bin"), out), out, bytes_);
}

// A busy server (429, 408, a 503 with Retry-After) is tried again after the
// pause it asked for, longer than the retry wait, and the download ends
// complete.
TEST_F(ResumeDownload, BusyAnswersAreWaitedOut) {
  for (const char* status : {"429", "408", "503"}) {
    SCOPED_TRACE(status);
    httptest::ScriptedHttpServer server(root_, {"busy=1", std::string("busy-status=") + status});
    ASSERT_TRUE(server.ok());
    std::string out = Out();
    RunResult run = Continue(server.Url("/f.bin"), out, {"-v"});
    ExpectComplete(run, out, bytes_);
    EXPECT_NE(run.errors.find(std::string("返回号[") + status + "]"), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("等待1秒后重试"), std::string::npos)
        << "Retry-After: 1 outlasts the 10 ms retry wait\n"
        << run.errors;
  }
}

}  // namespace
