// The soak run's long-lived process: many downloads in a row through the
// engine's public operations, each against a source picked at random (clean
// servers and misbehaving ones), some cancelled at a random moment. After
// every task it checks that a complete download is identical to the source;
// it watches the open descriptors and the resident memory of the process, so
// that a leak shows as a trend and not as one number.
//
//   soak --list SOURCES --out FOLDER [--tasks N] [--seed S] [--cancel PERCENT]
//
// SOURCES holds one source a line: "URL EXPECTED_FILE [any-version]" (the
// file a complete download must equal; with any-version, equal up to a
// number added to every byte, which is how the scripted server's "change"
// fault makes versions). Prints one line per task and the figures at the end;
// exit 0 when every complete file was identical, no descriptor leaked and
// memory did not grow.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Source {
  std::string url;
  std::string expected;
  // The server shows another version on every request (each byte plus the
  // request's number): a complete file must be one version whole.
  bool anyVersion = false;
};

// Whether `got` is `want` with the same number added to every byte.
bool OneVersion(const std::string& got, const std::string& want, bool anyVersion) {
  if (got.size() != want.size()) return false;
  if (!anyVersion || got.empty()) return got == want;
  unsigned char shift = static_cast<unsigned char>(got[0] - want[0]);
  for (size_t i = 0; i < got.size(); ++i)
    if (static_cast<unsigned char>(got[i] - want[i]) != shift) return false;
  return true;
}

// What the callbacks learn about the running task.
struct Watch {
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  int32_t size = -1;       // from SizeKnown
  int32_t doneAtEnd = -1;  // DoneLength when TaskFinished came
  std::string path;        // the local path from SizeKnown
  int errors = 0;
  std::string lastError;
};

Watch watch;
dl::Download* current = nullptr;

// SizeKnown carries (task, total size, local path), TaskFinished (task, size
// or bytes done, 0).
intptr_t OnEvent(int32_t code, intptr_t, intptr_t second, intptr_t third, dl::DownloadTask*) {
  // Asked before taking the lock: DoneLength takes the Download's own lock.
  int32_t done = code == dl::TaskFinished ? dl::DoneLength(*current) : -1;
  std::lock_guard<std::mutex> hold(watch.lock);
  if (code == dl::SizeKnown) {
    watch.size = static_cast<int32_t>(second);
    if (third) watch.path = reinterpret_cast<const char*>(third);
  }
  if (code == dl::TaskFinished) {
    watch.finished = true;
    watch.doneAtEnd = done;
    watch.changed.notify_all();
  }
  return 0;  // FileExists: rename
}

void OnMessage(dl::Connection*, const char*, const char* text, int32_t kind, dl::DownloadTask*) {
  if (kind != dl::kStatusError) return;
  std::lock_guard<std::mutex> hold(watch.lock);
  ++watch.errors;
  watch.lastError = text ? text : "";
}

int CountDescriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

// kB of one field of /proc/self/status.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return -1;
}

int CountThreads() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TaskGone(dl::Download& download) {
  platform::MutexLock hold(download.lock);
  return !download.task;
}

// Waits until the task thread and its connections are gone, so that the
// figures measure an idle process.
void WaitIdle(dl::Download& download, int baselineThreads) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         (!TaskGone(download) || CountThreads() > baselineThreads))
    std::this_thread::sleep_for(5ms);
}

struct Sample {
  int task;
  int fds;
  long rssAnon;
  long rssFile;
  long vmRss;
};

}  // namespace

int main(int argc, char** argv) {
  std::string list, out;
  int tasks = 200;
  unsigned seed = std::random_device{}();
  int cancelPercent = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--list")
      list = argv[i + 1];
    else if (a == "--out")
      out = argv[i + 1];
    else if (a == "--tasks")
      tasks = std::atoi(argv[i + 1]);
    else if (a == "--seed")
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--cancel")
      cancelPercent = std::atoi(argv[i + 1]);
  }
  if (list.empty() || out.empty()) {
    fprintf(stderr,
            "usage: soak --list SOURCES --out FOLDER [--tasks N] [--seed S] [--cancel P]\n");
    return 2;
  }
  std::vector<Source> sources;
  {
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Source src;
      std::string mark;
      if (!(fields >> src.url >> src.expected)) continue;
      src.anyVersion = (fields >> mark) && mark == "any-version";
      sources.push_back(src);
    }
  }
  if (sources.empty()) {
    fprintf(stderr, "soak: no sources in %s\n", list.c_str());
    return 2;
  }
  fs::create_directories(out);
  printf("soak: %d tasks over %zu sources, seed %u, %d%% cancelled\n", tasks, sources.size(), seed,
         cancelPercent);

  std::mt19937 rng(seed);
  // Short waits so that faults cost little time; few retries so that a
  // source that always fails ends soon.
  dl::SetEngineOptions(20480, 10, 3);
  const int baselineThreads = CountThreads();
  std::vector<Sample> samples;
  int complete = 0, failed = 0, cancelled = 0, wrong = 0, hung = 0;
  std::string outDir = out + "/";
  // One Download for the whole run, as the updater has: it is empty again
  // once a task has ended or been cancelled.
  dl::Download download;
  current = &download;

  for (int i = 1; i <= tasks; ++i) {
    const Source& src = sources[rng() % sources.size()];
    const int connections = 1 + static_cast<int>(rng() % 11);
    const bool cancel = static_cast<int>(rng() % 100) < cancelPercent;
    const auto cancelAfter = std::chrono::milliseconds(rng() % 150);
    {
      std::lock_guard<std::mutex> hold(watch.lock);
      watch.finished = false;
      watch.size = -1;
      watch.doneAtEnd = -1;
      watch.path.clear();
      watch.errors = 0;
      watch.lastError.clear();
    }
    dl::TaskParam p = dl::TaskParamDefaults();
    p.Address = src.url.c_str();
    p.SavePath = outDir.c_str();
    p.ConnectionCount = connections;
    p.ConnectTimeout = 2000;
    p.SendTimeout = 1500;
    p.ReceiveTimeout = 1500;
    p.StopWait = 3000;
    p.MessageCallback = OnMessage;
    p.EventCallback = OnEvent;
    const char* outcome = "?";
    std::string path;
    if (!dl::StartTask(download, p)) {
      outcome = "not started";
      ++failed;
    } else {
      std::unique_lock<std::mutex> hold(watch.lock);
      bool done =
          watch.changed.wait_for(hold, cancel ? cancelAfter : 60s, [] { return watch.finished; });
      hold.unlock();
      if (!done) {
        dl::Cancel(download);
        hold.lock();
        done = watch.changed.wait_for(hold, 15s, [] { return watch.finished; });
        hold.unlock();
        if (!cancel) {
          outcome = "HUNG (cancelled after 60 s)";
          ++hung;
        } else {
          outcome = "cancelled";
          ++cancelled;
        }
        if (!done) {
          outcome = "HUNG (no TaskFinished after Cancel)";
          ++hung;
        }
      } else {
        hold.lock();
        int32_t size = watch.size;
        int32_t doneLength = watch.doneAtEnd;
        path = watch.path;
        hold.unlock();
        if (size >= 0 && doneLength == size) {
          if (OneVersion(ReadAll(path), ReadAll(src.expected), src.anyVersion)) {
            outcome = "complete, identical";
            ++complete;
          } else {
            outcome = "WRONG: complete but not identical";
            ++wrong;
          }
        } else {
          outcome = "failed";
          ++failed;
        }
      }
      WaitIdle(download, baselineThreads);
    }
    printf("%3d  %-52s c=%-2d %s%s%s\n", i, src.url.c_str(), connections, outcome,
           watch.lastError.empty() ? "" : "  last error: ", watch.lastError.c_str());
    fflush(stdout);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) fs::remove_all(e.path(), ec);
    if (i % 10 == 0 || i == 1)
      samples.push_back(
          {i, CountDescriptors(), StatusKb("RssAnon"), StatusKb("RssFile"), StatusKb("VmRSS")});
  }

  printf("\n task   fds  RssAnon kB  RssFile kB  VmRSS kB\n");
  for (const auto& s : samples)
    printf("%5d %5d %11ld %11ld %9ld\n", s.task, s.fds, s.rssAnon, s.rssFile, s.vmRss);
  // Memory is judged from the tenth sample on: the first tasks warm up the
  // allocator's arenas, one per thread that ever allocated.
  const Sample& first = samples.front();
  const Sample& warm = samples[std::min<size_t>(samples.size() - 1, 5)];
  const Sample& last = samples.back();
  int maxFds = 0;
  for (const auto& s : samples) maxFds = std::max(maxFds, s.fds);
  long growth = last.rssAnon - warm.rssAnon;
  bool fdLeak = last.fds > first.fds;
  bool memGrowth = growth > 1024;
  printf(
      "\nsoak: %d complete and identical, %d failed (reported), %d cancelled, %d wrong, %d hung\n",
      complete, failed, cancelled, wrong, hung);
  printf("soak: descriptors %d after task 1, %d at the end, at most %d%s\n", first.fds, last.fds,
         maxFds, fdLeak ? "  LEAK" : "");
  printf("soak: RssAnon %ld kB after task %d, %ld kB at the end (%+ld kB)%s\n", warm.rssAnon,
         warm.task, last.rssAnon, growth, memGrowth ? "  GROWTH" : "");
  printf("soak: threads %d at the end (%d before the first task)\n", CountThreads(),
         baselineThreads);
  return (wrong || hung || fdLeak || memGrowth) ? 1 : 0;
}
