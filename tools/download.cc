// download: fetches one file over HTTP(S) or FTP with the download engine, for
// people and for benchmarks. See `download --help`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/engine.h"
#include "download/task.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "tools/console_print.h"
#include "tools/masked_address.h"
#include "updater/signature.h"
#include "updater/signature_fetch.h"

namespace {

const char* kUsage =
    "usage: download [options] URL [SAVEPATH]\n"
    "\n"
    "Fetches URL (http://, https:// or ftp://) into SAVEPATH: a folder, to which the name\n"
    "the server or the address gives is added (default: the current folder), or\n"
    "a file path. An existing file is never overwritten (see --on-exists).\n"
    "\n"
    "options:\n"
    "  -c N                 connections at the start (default 1); files under the\n"
    "                       buffer size always use one\n"
    "  -x N                 once the size is known, ask for N more connections,\n"
    "                       one at a time, each halving the largest part left\n"
    "                       (the updater asks for one per 20480 bytes, at most 10)\n"
    "  --limit BYTES        speed limit for the whole task, bytes per second\n"
    "  --proxy HOST[:PORT]  HTTP proxy (port 80 when none is given); https://\n"
    "                       addresses go through it in a CONNECT tunnel\n"
    "  --cacert FILE        trust the CA certificates of this PEM file too\n"
    "  --referer TEXT       HTTP Referer (default: the address up to its last /)\n"
    "  --user NAME          FTP user (default anonymous)\n"
    "  --password TEXT      FTP password (default: the engine's anonymous password)\n"
    "  --mode binary|ascii|auto\n"
    "                       FTP transfer type (default binary; auto: binary for\n"
    "                       archives, images, programs and media, else ascii)\n"
    "  --connect-timeout MS time-out of a connect (default 20000)\n"
    "  --timeout MS         time-out of each send and each wait for data (default 20000)\n"
    "  --retries N          retries per connection after a failure (default 999)\n"
    "  --retry-wait MS      pause before a retry (default 5000)\n"
    "  --buffer BYTES       receive buffer per connection (default 20480)\n"
    "  --on-exists rename|abort|keep\n"
    "                       when the file already exists: save under name(1).ext\n"
    "                       (default), give up, or go on with the same name\n"
    "                       (which fails unless the file was removed meanwhile)\n"
    "  --minisign-key FILE  check the file against the minisign public key FILE:\n"
    "                       its signature is fetched from URL with .minisig\n"
    "                       appended; a file that fails the check is removed\n"
    "  -v                   every status message on stderr: \"time stamp [kind] text\"\n"
    "                       (kinds: 0 progress, 1 request sent, 2 reply, 3 error)\n"
    "  --events             every event on stdout, one line each: its name, then\n"
    "                       its second and third values\n"
    "  -q                   no progress bar (it is shown only when stderr is a\n"
    "                       terminal)\n"
    "  --help               this text\n"
    "\n"
    "https:// is always verified: the server's certificate must chain to a trusted\n"
    "CA and name the address's host (or its IP address). Trusted are the system's\n"
    "CA certificates (OpenSSL's default places; the environment variables\n"
    "SSL_CERT_FILE and SSL_CERT_DIR name others) and those of --cacert. There is no\n"
    "way to turn the check off; a certificate that fails it ends the download at\n"
    "once (exit 1). A redirect from https:// to http:// is refused.\n"
    "\n"
    "exit codes: 0 the whole file was received (and its signature holds); 1 the\n"
    "download failed or ended incomplete, or the signature check failed; 2 bad usage; 130 "
    "cancelled with Ctrl-C (the\n"
    "partial file is kept; a complete one whose signature was not checked yet is\n"
    "removed).\n";

const char* kBinaryExtensions =
    ".zip|.rar|.7z|.gz|.tgz|.bz2|.xz|.zst|.tar|.exe|.dll|.msi|.bin|.iso|.img|.deb|.rpm|"
    ".jpg|.jpeg|.png|.gif|.bmp|.webp|.ico|.mp3|.mp4|.avi|.mkv|.ogg|.flac|.wav|.rm|.pdf";

struct Options {
  std::string url;
  std::string savePath = "./";
  int32_t connections = 1;
  int32_t extra = 0;
  int32_t limit = 0;
  std::string proxy;
  std::string caFile;
  std::optional<std::string> referer;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> minisignKey;
  int32_t mode = 1;
  int32_t connectTimeout = 20000;
  int32_t timeout = 20000;
  int32_t retries = 0;
  int32_t retryWait = 0;
  int32_t buffer = 0;
  int32_t onExists = 0;
  bool verbose = false;
  bool events = false;
  bool quiet = false;
};

// What the callbacks learn; they run on the engine's threads.
struct Run {
  dl::Download download;
  Options options;
  std::mutex lock;
  std::condition_variable finishedChanged;
  bool finished = false;           // guarded by lock
  int64_t size = -1;               // from SizeKnown; guarded by lock
  int64_t doneAtFinish = 0;        // guarded by lock
  std::string lastError;           // guarded by lock
  std::string path;                // from SizeKnown; guarded by lock
  std::atomic<int32_t> active{0};  // connections running
  std::atomic<int32_t> knownSize{-1};
};

Run* g_run = nullptr;

const char* EventName(int32_t code) {
  switch (code) {
    case dl::SizeKnown:
      return "SizeKnown";
    case dl::TaskFinished:
      return "TaskFinished";
    case dl::ConnectionStarted:
      return "ConnectionStarted";
    case dl::SegmentStarted:
      return "SegmentStarted";
    case dl::SegmentSwitched:
      return "SegmentSwitched";
    case dl::ConnectionEnded:
      return "ConnectionEnded";
    case dl::ConnectionFailed:
      return "ConnectionFailed";
    case dl::BytesReceived:
      return "BytesReceived";
    case dl::FileExists:
      return "FileExists";
    default:
      return "Event";
  }
}

intptr_t OnEvent(int32_t code, intptr_t first, intptr_t second, intptr_t third, dl::DownloadTask*) {
  Run& run = *g_run;
  if (run.options.events) {
    if (code == dl::SizeKnown) {
      tools::Print(platform::ConsoleStream::kOutput, "%s %lld %s\n", EventName(code),
                   static_cast<long long>(second),
                   third != 0 ? reinterpret_cast<const char*>(third) : "");
    } else {
      tools::Print(platform::ConsoleStream::kOutput, "%s %lld %lld\n", EventName(code),
                   static_cast<long long>(second), static_cast<long long>(third));
    }
    std::fflush(stdout);
  }
  switch (code) {
    case dl::SizeKnown: {
      {
        std::lock_guard<std::mutex> guard(run.lock);
        run.size = second;
        run.path = third != 0 ? reinterpret_cast<const char*>(third) : "";
      }
      run.knownSize = static_cast<int32_t>(second);
      for (int32_t i = 0; i < run.options.extra; ++i) dl::AddConnection(run.download);
      break;
    }
    case dl::ConnectionStarted:
      ++run.active;
      break;
    case dl::ConnectionEnded:
    case dl::ConnectionFailed:
      --run.active;
      break;
    case dl::FileExists:
      return run.options.onExists;
    case dl::TaskFinished: {
      int64_t done = dl::DoneLength(run.download);
      std::lock_guard<std::mutex> guard(run.lock);
      run.doneAtFinish = done;
      run.finished = true;
      run.finishedChanged.notify_all();
      break;
    }
    default:
      break;
  }
  (void)first;
  return 0;
}

void OnMessage(dl::Connection*, const char* timeStamp, const char* text, int32_t kind,
               dl::DownloadTask*) {
  Run& run = *g_run;
  // A request or a redirect may carry an address with its user information.
  std::string shown = tools::MaskPasswords(text);
  if (kind == dl::kStatusError) {
    std::lock_guard<std::mutex> guard(run.lock);
    run.lastError = shown;
  }
  if (run.options.verbose)
    tools::Print(platform::ConsoleStream::kError, "%s [%d] %s\n", timeStamp, kind, shown.c_str());
}

bool ParseNumber(const char* text, int64_t low, int64_t high, int32_t& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int32_t>(value);
  return true;
}

int Usage(const std::string& problem) {
  tools::Print(platform::ConsoleStream::kError,
               "download: %s\n(download --help explains the options)\n",
               tools::MaskPasswords(problem).c_str());
  return 2;
}

// 0 parsed, 2 bad usage, -1 help shown.
int ParseArguments(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    auto number = [&](int64_t low, int64_t high, int32_t& out) {
      if (!value(v)) return Usage("option " + arg + " needs a value");
      if (!ParseNumber(v, low, high, out)) return Usage("bad value for " + arg + ": " + v);
      return 0;
    };
    int rc = 0;
    if (arg == "--help" || arg == "-h") {
      tools::Print(platform::ConsoleStream::kOutput, "%s", kUsage);
      return -1;
    } else if (arg == "-c") {
      rc = number(1, 1024, options.connections);
    } else if (arg == "-x") {
      rc = number(0, 1024, options.extra);
    } else if (arg == "--limit") {
      rc = number(0, INT32_MAX, options.limit);
    } else if (arg == "--connect-timeout") {
      rc = number(1, INT32_MAX, options.connectTimeout);
    } else if (arg == "--timeout") {
      rc = number(1, INT32_MAX, options.timeout);
    } else if (arg == "--retries") {
      rc = number(1, INT32_MAX, options.retries);
    } else if (arg == "--retry-wait") {
      rc = number(1, INT32_MAX, options.retryWait);
    } else if (arg == "--buffer") {
      rc = number(4096, 64 << 20, options.buffer);
    } else if (arg == "--proxy" || arg == "--referer" || arg == "--user" || arg == "--password" ||
               arg == "--mode" || arg == "--on-exists" || arg == "--minisign-key" ||
               arg == "--cacert") {
      if (!value(v)) return Usage("option " + arg + " needs a value");
      std::string text = v;
      if (arg == "--proxy") {
        options.proxy = text;
      } else if (arg == "--cacert") {
        if (!platform::PathExists(text)) return Usage("--cacert: no file " + text);
        options.caFile = text;
      } else if (arg == "--referer") {
        options.referer = text;
      } else if (arg == "--user") {
        options.user = text;
      } else if (arg == "--password") {
        options.password = text;
      } else if (arg == "--minisign-key") {
        options.minisignKey = text;
      } else if (arg == "--mode") {
        if (text == "binary") {
          options.mode = 1;
        } else if (text == "ascii") {
          options.mode = 2;
        } else if (text == "auto") {
          options.mode = 3;
        } else {
          return Usage("--mode is binary, ascii or auto, not " + text);
        }
      } else {
        if (text == "rename") {
          options.onExists = 0;
        } else if (text == "abort") {
          options.onExists = 1;
        } else if (text == "keep") {
          options.onExists = 2;
        } else {
          return Usage("--on-exists is rename, abort or keep, not " + text);
        }
      }
    } else if (arg == "-v") {
      options.verbose = true;
    } else if (arg == "--events") {
      options.events = true;
    } else if (arg == "-q") {
      options.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
    if (rc != 0) return rc;
  }
  if (positional.empty()) return Usage("no URL given");
  if (positional.size() > 2) return Usage("too many arguments: " + positional[2]);
  options.url = positional[0];
  if (positional.size() == 2) {
    options.savePath = positional[1];
    // An existing folder named without its final separator is still a folder.
    if (options.savePath.back() != platform::kPathSeparator && options.savePath.back() != '/' &&
        platform::DirectoryExists(options.savePath)) {
      options.savePath += platform::kPathSeparator;
    }
  }
  return 0;
}

std::string Bytes(double value) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

void DrawProgress(Run& run, double speed) {
  int64_t size = run.knownSize.load();
  int64_t done = dl::DoneLength(run.download);
  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  int percent = size > 0 ? static_cast<int>(std::min<int64_t>(done * 100 / size, 100)) : 0;
  int filled = percent * kWidth / 100;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  tools::Print(platform::ConsoleStream::kError, "\r%3d%% [%s] %s of %s  %s/s  %d conn   ", percent,
               bar, Bytes(static_cast<double>(done)).c_str(),
               size > 0 ? Bytes(static_cast<double>(size)).c_str() : "?", Bytes(speed).c_str(),
               run.active.load());
  std::fflush(stderr);
}

// The file at `path` arrived complete; fetches its signature from the same
// address with ".minisig" appended and checks it. 0 when it holds; else the
// file is removed and the exit code is returned.
int CheckSignature(const dl::TaskParam& param, const upd::PublicKey& key, const std::string& path) {
  std::string signaturePath;
  upd::SignatureResult result = upd::FetchSignatureFile(
      param, path + upd::kSignatureSuffix, signaturePath, platform::InterruptRequested);
  bool interrupted = !result.ok && platform::InterruptRequested();
  // As after the download: the fetch's task thread ends just after its last
  // event.
  dl::WaitForTaskThreads(10000);
  if (result.ok) result = upd::VerifyFileSignature(path, key, signaturePath);
  if (!signaturePath.empty()) platform::DeleteFile(signaturePath);
  if (result.ok) return 0;
  platform::DeleteFile(path);
  if (interrupted) {
    tools::Print(platform::ConsoleStream::kError,
                 "download: cancelled before the signature was checked; %s removed\n",
                 path.c_str());
    return 130;
  }
  tools::Print(platform::ConsoleStream::kError,
               "download: signature check failed, %s removed: %s\n", path.c_str(),
               tools::MaskPasswords(result.reason).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static Run run;
  g_run = &run;
  // UTF-8 arguments on every system (a save path may hold any character).
  static std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
  std::vector<char*> argumentPointers;
  for (std::string& argument : arguments) argumentPointers.push_back(argument.data());
  argumentPointers.push_back(nullptr);
  int rc = ParseArguments(static_cast<int>(arguments.size()), argumentPointers.data(), run.options);
  if (rc == -1) return 0;
  if (rc != 0) return rc;
  const Options& o = run.options;

  dl::SetEngineOptions(o.buffer, o.retryWait, o.retries);
  dl::SetExtraTrustAnchorFile(o.caFile);
  int32_t buffer = dl::CurrentBufferSize();
  dl::TaskParam param = dl::TaskParamDefaults();
  param.Address = o.url.c_str();
  param.SavePath = o.savePath.c_str();
  param.UserName = o.user ? o.user->c_str() : nullptr;
  param.Password = o.password ? o.password->c_str() : nullptr;
  param.ConnectionCount = o.connections;
  param.SpeedLimit = o.limit;
  param.ConnectTimeout = o.connectTimeout;
  param.SendTimeout = o.timeout;
  param.ReceiveTimeout = o.timeout;
  param.StopWait = 3000;
  param.ReadBlockSize = buffer;
  param.SendBlockSize = buffer;
  param.MessageCallback = OnMessage;
  param.EventCallback = OnEvent;
  param.TransferMode = o.mode;
  param.BinaryExtensions = kBinaryExtensions;
  param.ProxyServer = o.proxy.empty() ? nullptr : o.proxy.c_str();
  param.Referer = o.referer ? o.referer->c_str() : nullptr;

  // A key file that holds no key refuses the download before it starts.
  upd::PublicKey key;
  if (o.minisignKey) {
    upd::SignatureResult read = upd::ReadPublicKey(*o.minisignKey, key);
    if (!read.ok) {
      tools::Print(platform::ConsoleStream::kError, "download: %s\n", read.reason.c_str());
      return 1;
    }
  }

  platform::WatchInterrupts();
  if (dl::StartTask(run.download, param) != 1) {
    tools::Print(platform::ConsoleStream::kError,
                 "download: cannot start: %s is not an http://, https:// or ftp:// address "
                 "with a host, "
                 "or the save path is longer than %d characters\n",
                 tools::MaskPasswords(o.url).c_str(), platform::kMaxPath);
    return 2;
  }

  bool bar = !o.quiet && platform::StandardErrorIsTerminal();
  bool cancelled = false;
  uint64_t lastSample = platform::TickMs();
  uint64_t lastDraw = 0;
  double speed = 0;
  dl::TakeSpeedSample(run.download);
  while (true) {
    {
      std::unique_lock<std::mutex> guard(run.lock);
      if (run.finishedChanged.wait_for(guard, std::chrono::milliseconds(50),
                                       [] { return g_run->finished; })) {
        break;
      }
    }
    if (!cancelled && platform::InterruptRequested()) {
      cancelled = true;
      // Cancel waits for the connections and returns; TaskFinished follows.
      dl::Cancel(run.download);
    }
    uint64_t now = platform::TickMs();
    if (bar && !cancelled && now - lastDraw >= 250) {
      if (now - lastSample >= 1000) {
        speed = dl::TakeSpeedSample(run.download) * 1000.0 / static_cast<double>(now - lastSample);
        lastSample = now;
      }
      DrawProgress(run, speed);
      lastDraw = now;
    }
  }
  // The task thread releases the task after TaskFinished; let it finish.
  dl::WaitForTaskThreads(10000);

  std::lock_guard<std::mutex> guard(run.lock);
  if (bar) tools::Print(platform::ConsoleStream::kError, "\n");
  std::string path = run.path.empty() ? o.savePath : run.path;
  if (cancelled) {
    tools::Print(platform::ConsoleStream::kError, "download: cancelled; %lld bytes kept in %s\n",
                 static_cast<long long>(run.doneAtFinish), path.c_str());
    return 130;
  }
  if (run.size >= 0 && run.doneAtFinish == run.size) {
    if (o.minisignKey) {
      int checked = CheckSignature(param, key, path);
      if (checked != 0) return checked;
    }
    if (!o.quiet) {
      tools::Print(platform::ConsoleStream::kError, "download: saved %s (%lld bytes%s)\n",
                   path.c_str(), static_cast<long long>(run.size),
                   o.minisignKey ? ", signature verified" : "");
    }
    return 0;
  }
  std::string reason = run.lastError.empty() ? "the download ended incomplete" : run.lastError;
  if (run.size >= 0) {
    tools::Print(platform::ConsoleStream::kError, "download: failed after %lld of %lld bytes: %s\n",
                 static_cast<long long>(run.doneAtFinish), static_cast<long long>(run.size),
                 reason.c_str());
  } else {
    tools::Print(platform::ConsoleStream::kError, "download: failed: %s\n", reason.c_str());
  }
  return 1;
}
