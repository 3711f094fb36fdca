// download: fetches one file over HTTP(S) or FTP with the download engine, for
// people and for benchmarks. See `download --help`.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
#include "platform/mapped_file.h"
#include "tools/console_print.h"
#include "tools/masked_address.h"
#include "tools/resume_state.h"
#include "updater/signature.h"
#include "updater/signature_fetch.h"

namespace {

const char* kUsage =
    "usage: download [options] URL [SAVEPATH]\n"
    "\n"
    "Fetches URL (http://, https:// or ftp://) into SAVEPATH: a folder, to which\n"
    "the name the server or the address gives is added (default: the current\n"
    "folder), or a file path. An existing file is never overwritten (see --on-exists).\n"
    "\n"
    "Options take their value as the next argument, as --name=VALUE, or for a\n"
    "one-letter option attached (-n4); -- ends the options.\n"
    "\n"
    "options:\n"
    "  -n, --connections N  connections at the start (default 1); files under the\n"
    "                       buffer size always use one\n"
    "  --add N              once the size is known, ask for N more connections,\n"
    "                       one at a time, each halving the largest part left\n"
    "                       (the updater asks for one per 20480 bytes, at most 10)\n"
    "  -c, --continue       continue an unfinished download of the same file (see\n"
    "                       below)\n"
    "  -o, --output FILE    the file to write (instead of SAVEPATH)\n"
    "  -d, --dir DIR        the folder to write into (with -o: the folder of FILE)\n"
    "  --limit-rate RATE    speed limit for the whole task in bytes per second;\n"
    "                       k, M and G multiply by 1024, 1024^2 and 1024^3\n"
    "                       (--limit is the same)\n"
    "  -x, --proxy HOST[:PORT]\n"
    "                       HTTP proxy (port 80 when none is given); https://\n"
    "                       addresses go through it in a CONNECT tunnel\n"
    "  --cacert FILE        trust the CA certificates of this PEM file too\n"
    "  -e, --referer TEXT   HTTP Referer (default: the address up to its last /)\n"
    "  -u, --user USER[:PASSWORD]\n"
    "                       FTP user (default anonymous), and its password\n"
    "  --password TEXT      FTP password (default: the engine's anonymous password)\n"
    "  --mode binary|ascii|auto\n"
    "                       FTP transfer type (default binary; auto: binary for\n"
    "                       archives, images, programs and media, else ascii)\n"
    "  --connect-timeout SECONDS\n"
    "                       time-out of a connect (default 20)\n"
    "  --timeout SECONDS    time-out of each send and each wait for data (default 20)\n"
    "  --retries N          retries per connection after a failure (default 5)\n"
    "  --retry-wait SECONDS pause before a retry (default 1)\n"
    "                       (times take fractions, 0.5, or milliseconds, 500ms)\n"
    "  --buffer BYTES       receive buffer per connection (default 20480)\n"
    "  --on-exists rename|abort|keep\n"
    "                       when the file already exists: save under name(1).ext\n"
    "                       (default), give up, or go on with the same name\n"
    "                       (which fails unless the file was removed meanwhile)\n"
    "  --minisign-key FILE  check the file against the minisign public key FILE:\n"
    "                       its signature is fetched from URL with .minisig\n"
    "                       appended; a file that fails the check is removed\n"
    "  -v, --verbose        every status message on stderr: \"time stamp [kind] text\"\n"
    "                       (kinds: 0 progress, 1 request sent, 2 reply, 3 error)\n"
    "  --events             every event on stdout, one line each: its name, then\n"
    "                       its second and third values\n"
    "  -q, --quiet          no progress bar (it is shown only when stderr is a\n"
    "                       terminal)\n"
    "  -h, --help           this text\n"
    "  -V, --version        the program's version\n"
    "\n"
    "https:// is always verified: the server's certificate must chain to a trusted\n"
    "CA and name the address's host (or its IP address). Trusted are the system's\n"
    "CA certificates (OpenSSL's default places; the environment variables\n"
    "SSL_CERT_FILE and SSL_CERT_DIR name others) and those of --cacert. There is no\n"
    "way to turn the check off; a certificate that fails it ends the download at\n"
    "once (exit 1). A redirect from https:// to http:// is refused.\n"
    "\n"
    "exit codes: 0 the whole file was received (and its signature holds); 1 the\n"
    "download failed or ended incomplete, or the signature check failed; 2 bad\n"
    "usage; 130 cancelled with Ctrl-C.\n"
    "\n"
    "The file is written as NAME.part and renamed to NAME once it is complete. A\n"
    "download that fails or is cancelled leaves nothing under the file's name:\n"
    "what arrived stays in NAME.part, and when nothing arrived it is removed. A\n"
    "complete file whose signature was not checked yet, or failed the check, is\n"
    "removed. Without -c a new download replaces an older NAME.part.\n"
    "\n"
    "Beside NAME.part the state file NAME.part.state records the address, the\n"
    "server's size and validator (ETag, else Last-Modified) and which bytes are\n"
    "on the disk for certain (written and flushed before the state says so); it\n"
    "is saved every two seconds and when the download ends. With -c the download\n"
    "goes on from there, over as many connections as asked, when the server's\n"
    "size and validator are unchanged and the server serves ranges; otherwise it\n"
    "starts over and says why. Over FTP, which has no validator, continuing\n"
    "trusts the size alone. With -c an existing NAME of the server's size counts\n"
    "as complete: nothing is downloaded and the exit code is 0 (an --on-exists\n"
    "given decides instead). While another download writes NAME.part, a second\n"
    "one of the same file leaves it alone and exits 1.\n";

const char* kVersion = "download 0.1 (updater)\n";

// How often the state of an unfinished download is saved while it runs.
constexpr uint64_t kStateSaveMs = 2000;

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
  std::optional<std::string> referer;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> minisignKey;
  std::string caFile;
  std::optional<std::string> output;
  std::optional<std::string> dir;
  int32_t mode = 1;
  int32_t connectTimeout = 20000;
  int32_t timeout = 20000;
  // Fewer and quicker retries than the updater's: a person is waiting.
  int32_t retries = 5;
  int32_t retryWait = 1000;
  int32_t buffer = 0;
  int32_t onExists = 0;
  bool onExistsGiven = false;
  bool resume = false;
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
  int64_t finishValue = 0;         // what TaskFinished carried; guarded by lock
  std::string lastError;           // guarded by lock
  std::string path;                // from SizeKnown; guarded by lock
  std::atomic<int32_t> active{0};  // connections running
  std::atomic<int32_t> knownSize{-1};
  // The answer given to FileExists, -1 when the question never came.
  std::atomic<int32_t> existsAnswer{-1};
  // An HTTP answer that no retry can change (a 4xx other than 408 and 429):
  // the download ends with it at once.
  std::atomic<bool> refused{false};
  std::string refusal;  // guarded by lock
  // The latest retry: how many that connection has made, and why.
  std::map<dl::Connection*, int32_t> retriesOf;        // guarded by lock
  std::map<dl::Connection*, std::string> lastErrorOf;  // guarded by lock
  std::string retryNote;                               // guarded by lock
  int64_t doneAtRetry = -1;                            // guarded by lock
  // The work file (NAME.part) once the resume hook has chosen it, and the
  // table as it stood on the disk when the task finished.
  std::string workPath;                      // guarded by lock
  std::string validator;                     // the server's, as the hook saw it; guarded by lock
  std::vector<dl::SavedSegment> finalTable;  // guarded by lock
  bool finalTableSaved = false;              // guarded by lock
  // Held from taking a table to saving it, and while a start-over removes
  // the state, so that no table taken before the start-over is saved after.
  std::mutex saveLock;
  // Lines for the user from the engine's threads, printed by the main loop.
  std::vector<std::string> notes;  // guarded by lock
  // -c found the file complete under its name already.
  std::atomic<bool> alreadyComplete{false};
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
      // With -c a file of the server's size under the name is the download
      // done already, as other tools that continue take it.
      if (run.options.resume && !run.options.onExistsGiven && first == second) {
        std::string existing = dl::LocalPath(run.download);
        {
          std::lock_guard<std::mutex> guard(run.lock);
          run.path = existing;
        }
        run.alreadyComplete = true;
        run.existsAnswer = 1;
        return 1;
      }
      run.existsAnswer = run.options.onExists;
      return run.options.onExists;
    case dl::TaskFinished: {
      int64_t done = dl::DoneLength(run.download);
      // The file is closed and flushed by now: its table is what the state
      // file may claim.
      std::vector<dl::SavedSegment> table;
      bool saved = dl::SaveableSegments(run.download, table) == 1;
      std::lock_guard<std::mutex> guard(run.lock);
      run.finalTable = std::move(table);
      run.finalTableSaved = saved;
      run.doneAtFinish = done;
      run.finishValue = second;
      run.finished = true;
      run.finishedChanged.notify_all();
      break;
    }
    default:
      break;
  }
  return 0;
}

void Note(Run& run, const std::string& text) {
  std::lock_guard<std::mutex> guard(run.lock);
  run.notes.push_back(text);
}

// The state file's text for the current address, size and validator.
std::string AddressForState(const Options& options) {
  return tools::MaskPasswords(options.url);
}

void RemoveWorkFiles(const std::string& part) {
  if (platform::PathExists(part)) platform::DeleteFile(part);
  std::string state = part + std::string(tools::kStateSuffix);
  if (platform::PathExists(state)) platform::DeleteFile(state);
}

// Why the unfinished download at `part` cannot go on for this query, or ""
// when it can; `state` is then its saved state.
std::string WhyNotContinue(const Options& options, const dl::ResumeQuery& query,
                           const std::string& part, tools::ResumeState& state) {
  std::string statePath = part + std::string(tools::kStateSuffix);
  bool hasPart = platform::FileExists(part);
  bool hasState = platform::FileExists(statePath);
  if (!hasPart && !hasState) return "nothing to continue";
  if (!hasState) return part + " has no state file " + statePath;
  if (!hasPart) return part + " is missing";
  int64_t length = platform::FileSize(statePath);
  std::string text(static_cast<size_t>(std::clamp<int64_t>(length, 0, 1 << 20)), '\0');
  int64_t read = platform::ReadFileStart(statePath, text.data(), static_cast<int64_t>(text.size()));
  std::optional<tools::ResumeState> parsed;
  if (read == length && length > 0) parsed = tools::ParseResumeState(text);
  if (!parsed) return "the state file " + statePath + " is damaged or unreadable";
  state = *parsed;
  if (state.address != AddressForState(options)) {
    return "the state file " + statePath + " is for another address (" + state.address + ")";
  }
  if (!query.canContinue) return "the server can only send the file from its start";
  if (state.size != query.size) {
    return "the file on the server changed: " + std::to_string(query.size) + " bytes, not " +
           std::to_string(state.size);
  }
  if (query.hasValidators) {
    if (state.validator.empty() || query.validator[0] == '\0') {
      return "the server gives no ETag or Last-Modified, so a change of the file could not be "
             "told";
    }
    if (state.validator != query.validator) {
      return "the file on the server changed: its validator is " + std::string(query.validator) +
             ", not " + state.validator;
    }
  }
  if (platform::FileSize(part) != query.size) {
    return part + " has " + std::to_string(platform::FileSize(part)) + " bytes, not " +
           std::to_string(query.size);
  }
  return {};
}

// The engine asks, once the file's name is final, whether an unfinished
// download of it goes on. Runs on the first connection's thread.
dl::ResumePlan OnResume(const dl::ResumeQuery& query, void*) {
  Run& run = *g_run;
  std::string path = query.localPath;
  std::string part = path + std::string(tools::kPartSuffix);
  dl::ResumePlan plan;
  // --on-exists keep goes on with the name of a file that is there: the
  // finished download would replace it, so it is given up as it always was.
  if (run.existsAnswer == 2 && platform::PathExists(path)) {
    plan.action = dl::ResumeAction::kGiveUp;
    return plan;
  }
  // Another download of the same file is writing NAME.part: removing or
  // continuing it here would leave a file of both.
  if (platform::MappedFileInUse(part)) {
    Note(run, "download: " + part + " is being written by another download; giving up");
    plan.action = dl::ResumeAction::kGiveUp;
    return plan;
  }
  {
    std::lock_guard<std::mutex> guard(run.lock);
    run.workPath = part;
    run.validator = query.validator;
  }
  if (run.options.resume) {
    tools::ResumeState state;
    std::string why = WhyNotContinue(run.options, query, part, state);
    if (why.empty()) {
      plan.action = dl::ResumeAction::kContinue;
      plan.segments = state.segments;
      Note(run,
           "download: continuing " + part + " from " +
               std::to_string(tools::SavedBytes(state.segments)) + " of " +
               std::to_string(query.size) + " bytes" +
               (query.hasValidators ? "" : " (no validator over FTP: the size alone is trusted)"));
      return plan;
    }
    if (why != "nothing to continue") Note(run, "download: starting over: " + why);
  }
  RemoveWorkFiles(part);
  return plan;
}

// The engine found, continuing, that the server sends only the whole file:
// the download starts over in the same work file. Its state goes before any
// byte is written over; a save under way with a table from before the start
// over is waited for, and later ones take the new table.
void OnStartOver(const char* reason, void*) {
  Run& run = *g_run;
  std::lock_guard<std::mutex> saving(run.saveLock);
  std::string part;
  {
    std::lock_guard<std::mutex> guard(run.lock);
    part = run.workPath;
  }
  std::string state = part + std::string(tools::kStateSuffix);
  if (!part.empty() && platform::PathExists(state)) platform::DeleteFile(state);
  Note(run, std::string("download: starting over: ") + reason);
}

// Saves the state of the download in `part` with `table` (bytes on the disk).
void SaveState(const Run& run, const std::string& part, int32_t size, const std::string& validator,
               const std::vector<dl::SavedSegment>& table) {
  tools::ResumeState state;
  state.address = AddressForState(run.options);
  state.size = size;
  state.validator = validator;
  state.segments = table;
  platform::Status saved = platform::WriteFileReplacing(part + std::string(tools::kStateSuffix),
                                                        tools::FormatResumeState(state));
  if (!saved.ok()) {
    tools::Print(platform::ConsoleStream::kError, "download: cannot save the state: %s\n",
                 saved.ToString().c_str());
  }
}

// The status line of an HTTP answer's header: "HTTP/1.1 404 Not Found" gives
// 404 and "404 Not Found"; 0 for anything else.
int32_t AnswerStatus(const std::string& header, std::string& statusLine) {
  if (header.rfind("HTTP/", 0) != 0) return 0;
  size_t space = header.find(' ');
  size_t end = header.find_first_of("\r\n");
  if (space == std::string::npos || space > end) return 0;
  statusLine = header.substr(space + 1, end == std::string::npos ? end : end - space - 1);
  return std::atoi(statusLine.c_str());
}

void OnMessage(dl::Connection* connection, const char* timeStamp, const char* text, int32_t kind,
               dl::DownloadTask*) {
  Run& run = *g_run;
  // A request or a redirect may carry an address with its user information.
  std::string shown = tools::MaskPasswords(text);
  if (kind == dl::kStatusError) {
    std::lock_guard<std::mutex> guard(run.lock);
    run.lastError = shown;
    run.lastErrorOf[connection] = shown;
  } else if (kind == dl::kStatusReply) {
    std::string statusLine;
    int32_t status = AnswerStatus(shown, statusLine);
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
      std::lock_guard<std::mutex> guard(run.lock);
      if (!run.refused) run.refusal = statusLine;
      run.refused = true;
    }
  } else if (kind == dl::kStatusProgress && std::strstr(text, "后重试") != nullptr) {
    std::lock_guard<std::mutex> guard(run.lock);
    int32_t made = ++run.retriesOf[connection];
    std::string reason = run.lastErrorOf[connection];
    run.retryNote = "retrying (" + std::to_string(made) + " of " +
                    std::to_string(run.options.retries) + ")" +
                    (reason.empty() ? std::string() : ": " + reason);
    run.doneAtRetry = -1;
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

// A decimal number, fractions allowed, followed by one of `suffixes` (each
// with its multiplier) or by nothing (multiplier `plain`); rounded to the
// nearest whole number.
struct Suffix {
  const char* text;
  double multiplier;
};
bool ParseScaled(const std::string& text, double plain, const std::vector<Suffix>& suffixes,
                 int64_t low, int64_t high, int32_t& out) {
  size_t digits = 0;
  bool point = false;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) != 0 ||
                                  (text[digits] == '.' && !point))) {
    point = point || text[digits] == '.';
    ++digits;
  }
  std::string number = text.substr(0, digits);
  if (number.empty() || number == ".") return false;
  std::string unit = text.substr(digits);
  double multiplier = plain;
  if (!unit.empty()) {
    bool known = false;
    for (const Suffix& suffix : suffixes) {
      if (unit == suffix.text) {
        multiplier = suffix.multiplier;
        known = true;
      }
    }
    if (!known) return false;
  }
  double value = std::strtod(number.c_str(), nullptr) * multiplier + 0.5;
  if (!(value >= static_cast<double>(low) && value < static_cast<double>(high) + 1)) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Seconds as curl and wget take them ("20", "0.5"), or milliseconds ("500ms").
bool ParseSeconds(const std::string& text, int32_t& out) {
  return ParseScaled(text, 1000, {{"ms", 1}, {"s", 1000}}, 1, INT32_MAX, out);
}

// Bytes per second with the suffixes k, M and G (powers of 1024).
bool ParseRate(const std::string& text, int32_t& out) {
  return ParseScaled(text, 1,
                     {{"k", 1024.0},
                      {"K", 1024.0},
                      {"m", 1048576.0},
                      {"M", 1048576.0},
                      {"g", 1073741824.0},
                      {"G", 1073741824.0}},
                     0, INT32_MAX, out);
}

int Usage(const std::string& problem) {
  tools::Print(platform::ConsoleStream::kError,
               "download: %s\n(download --help explains the options)\n",
               tools::MaskPasswords(problem).c_str());
  return 2;
}

struct OptionName {
  char letter;  // '\0' when the option has no one-letter form
  const char* name;
  bool takesValue;
};

const OptionName kOptionNames[] = {
    {'n', "--connections", true}, {'\0', "--add", true},        {'o', "--output", true},
    {'d', "--dir", true},         {'\0', "--limit-rate", true}, {'\0', "--limit", true},
    {'x', "--proxy", true},       {'e', "--referer", true},     {'u', "--user", true},
    {'\0', "--password", true},   {'\0', "--mode", true},       {'\0', "--connect-timeout", true},
    {'\0', "--timeout", true},    {'\0', "--retries", true},    {'\0', "--retry-wait", true},
    {'\0', "--buffer", true},     {'\0', "--on-exists", true},  {'\0', "--minisign-key", true},
    {'\0', "--cacert", true},     {'v', "--verbose", false},    {'\0', "--events", false},
    {'q', "--quiet", false},      {'h', "--help", false},       {'V', "--version", false},
    {'c', "--continue", false},
};

const OptionName* FindOption(const std::string& name) {
  for (const OptionName& option : kOptionNames) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

const OptionName* FindLetter(char letter) {
  for (const OptionName& option : kOptionNames) {
    if (option.letter == letter) return &option;
  }
  return nullptr;
}

bool LooksLikeAddress(const std::string& text) {
  return text.find("://") != std::string::npos;
}

// Applies one option with its value (empty for a flag). 0 done, 2 bad usage,
// -1 help or version shown.
int ApplyOption(const OptionName& option, const std::string& shown, const std::string& text,
                Options& options) {
  const std::string name = option.name;
  auto bad = [&] { return Usage("bad value for " + shown + ": " + text); };
  auto number = [&](int64_t low, int64_t high, int32_t& out) {
    return ParseNumber(text.c_str(), low, high, out) ? 0 : bad();
  };
  if (name == "--help") {
    tools::Print(platform::ConsoleStream::kOutput, "%s", kUsage);
    return -1;
  }
  if (name == "--version") {
    tools::Print(platform::ConsoleStream::kOutput, "%s", kVersion);
    return -1;
  }
  if (name == "--connections") return number(1, 1024, options.connections);
  if (name == "--add") return number(0, 1024, options.extra);
  if (name == "--retries") return number(1, INT32_MAX, options.retries);
  if (name == "--buffer") return number(4096, 64 << 20, options.buffer);
  if (name == "--limit-rate" || name == "--limit")
    return ParseRate(text, options.limit) ? 0 : bad();
  if (name == "--connect-timeout") return ParseSeconds(text, options.connectTimeout) ? 0 : bad();
  if (name == "--timeout") return ParseSeconds(text, options.timeout) ? 0 : bad();
  if (name == "--retry-wait") return ParseSeconds(text, options.retryWait) ? 0 : bad();
  if (name == "--verbose") {
    options.verbose = true;
  } else if (name == "--continue") {
    options.resume = true;
  } else if (name == "--events") {
    options.events = true;
  } else if (name == "--quiet") {
    options.quiet = true;
  } else if (name == "--output") {
    if (text.empty()) return bad();
    options.output = text;
  } else if (name == "--dir") {
    if (text.empty()) return bad();
    options.dir = text;
  } else if (name == "--proxy") {
    if (!text.empty() && !dl::ProxyPort(text)) {
      return Usage("bad value for " + shown + ": " + text +
                   " (the port after the last ':' is a number from 1 to 65535)");
    }
    options.proxy = text;
  } else if (name == "--referer") {
    options.referer = text;
  } else if (name == "--user") {
    size_t colon = text.find(':');
    options.user = text.substr(0, colon);
    if (colon != std::string::npos) options.password = text.substr(colon + 1);
  } else if (name == "--password") {
    options.password = text;
  } else if (name == "--minisign-key") {
    options.minisignKey = text;
  } else if (name == "--cacert") {
    if (!platform::PathExists(text)) return Usage("--cacert: no file " + text);
    options.caFile = text;
  } else if (name == "--mode") {
    if (text == "binary") {
      options.mode = 1;
    } else if (text == "ascii") {
      options.mode = 2;
    } else if (text == "auto") {
      options.mode = 3;
    } else {
      return Usage("--mode is binary, ascii or auto, not " + text);
    }
  } else if (name == "--on-exists") {
    options.onExistsGiven = true;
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
  return 0;
}

// A folder path that ends with a separator.
std::string AsFolder(std::string path) {
  if (path.back() != platform::kPathSeparator && path.back() != '/') {
    path += platform::kPathSeparator;
  }
  return path;
}

// 0 parsed, 2 bad usage, -1 help or version shown.
int ParseArguments(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {
      size_t equals = arg.find('=');
      std::string name = arg.substr(0, equals);
      const OptionName* option = FindOption(name);
      if (option == nullptr) return Usage("unknown option " + name);
      std::string text;
      if (equals != std::string::npos) {
        if (!option->takesValue) return Usage("option " + name + " takes no value");
        text = arg.substr(equals + 1);
      } else if (option->takesValue) {
        if (i + 1 >= argc) return Usage("option " + name + " needs a value");
        text = argv[++i];
      }
      int rc = ApplyOption(*option, name, text, options);
      if (rc != 0) return rc;
      continue;
    }
    // One-letter options: flags may be joined (-qv); a value follows its
    // letter directly (-n4) or as the next argument.
    for (size_t at = 1; at < arg.size(); ++at) {
      std::string shown = std::string("-") + arg[at];
      const OptionName* option = FindLetter(arg[at]);
      if (option == nullptr) return Usage("unknown option " + shown);
      std::string text;
      if (option->takesValue) {
        if (at + 1 < arg.size()) {
          text = arg.substr(at + 1);
        } else if (i + 1 < argc) {
          text = argv[++i];
        } else {
          return Usage("option " + shown + " needs a value");
        }
        at = arg.size();
      }
      int rc = ApplyOption(*option, shown, text, options);
      if (rc != 0) return rc;
    }
  }
  if (positional.empty()) return Usage("no URL given");
  if (positional.size() >= 2 && LooksLikeAddress(positional[1])) {
    return Usage("one URL at a time: " + positional[1] + " is a second one");
  }
  if (positional.size() > 2) return Usage("too many arguments: " + positional[2]);
  options.url = positional[0];
  if (positional.size() == 2 && (options.output || options.dir)) {
    return Usage("a save path and -o or -d are given: " + positional[1]);
  }
  if (options.output) {
    std::string file = *options.output;
    if (file.back() == platform::kPathSeparator || file.back() == '/') {
      return Usage("-o names a file, not a folder: " + file);
    }
    bool absolute = file[0] == '/' || file[0] == platform::kPathSeparator ||
                    (file.size() > 1 && file[1] == ':');
    options.savePath = options.dir && !absolute ? AsFolder(*options.dir) + file : file;
  } else if (options.dir) {
    options.savePath = AsFolder(*options.dir);
  } else if (positional.size() == 2) {
    options.savePath = positional[1];
    // An existing folder named without its final separator is still a folder.
    if (platform::DirectoryExists(options.savePath)) options.savePath = AsFolder(options.savePath);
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

// Columns a UTF-8 text takes on a terminal: wide (East Asian) characters two,
// every other character one.
int Columns(const std::string& text) {
  int columns = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t code = lead < 0x80 ? lead : lead & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
    columns += wide ? 2 : 1;
    i += static_cast<size_t>(length);
  }
  return columns;
}

// The start of `text` that fits into `columns`, cut at a character's end;
// "…" marks a cut.
std::string FitColumns(const std::string& text, int columns) {
  if (Columns(text) <= columns) return text;
  if (columns <= 0) return "";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string next = out + text.substr(i, length);
    if (Columns(next) > columns - 1) break;
    out = next;
    i += length;
  }
  return out + "\xE2\x80\xA6";
}

std::string Duration(double seconds) {
  if (!(seconds >= 0) || seconds > 99 * 3600) return "--:--";
  long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// The last component of a path.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of(std::string("/") + platform::kPathSeparator);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One progress line of exactly `columns` - 1 columns (the last column would
// wrap on some terminals), so that it covers whatever the previous one left:
//   NAME  45% [#####.....] 4.5 MiB of 10.0 MiB  1.2 MiB/s  ETA 0:05  4 conn
// The bar gives up its room first, then the name.
std::string ProgressLine(const std::string& name, int64_t done, int64_t size, double speed,
                         int32_t connections, const std::string& note, int columns) {
  int width = std::max(columns - 1, 10);
  int percent = size > 0 ? static_cast<int>(std::min<int64_t>(done * 100 / size, 100)) : 0;
  char head[16];
  std::snprintf(head, sizeof head, "%3d%%", percent);
  std::string tail = " " + Bytes(static_cast<double>(done)) + " of " +
                     (size >= 0 ? Bytes(static_cast<double>(size)) : std::string("?"));
  if (!note.empty()) {
    tail += "  " + note;
  } else {
    double eta = speed > 0 && size >= 0 ? static_cast<double>(size - done) / speed : -1;
    tail += "  " + Bytes(speed) + "/s  ETA " + (done >= size && size >= 0 ? "0:00" : Duration(eta));
    if (connections > 0) tail += "  " + std::to_string(connections) + " conn";
  }
  int fixed = Columns(head) + Columns(tail);
  int room = width - fixed;
  // The name takes a third of the room, at least 12 columns; the bar at
  // least 5 when it is shown at all.
  int nameColumns = std::min(Columns(name), std::max(room / 3, 12));
  if (room - nameColumns - 1 < 8) nameColumns = std::min(Columns(name), room - 1 - 8);
  if (nameColumns < 4) nameColumns = std::min(Columns(name), room - 1);
  if (nameColumns < 4) nameColumns = 0;
  std::string line = nameColumns > 0 ? FitColumns(name, nameColumns) + " " : "";
  line += head;
  int barColumns = width - Columns(line) - Columns(tail) - 3;
  if (barColumns >= 5)
    line += " [" + std::string(static_cast<size_t>(percent * barColumns / 100), '#') +
            std::string(static_cast<size_t>(barColumns - percent * barColumns / 100), '.') + "]";
  line += tail;
  line = FitColumns(line, width);
  line += std::string(static_cast<size_t>(std::max(0, width - Columns(line))), ' ');
  return line;
}

void DrawProgress(Run& run, int64_t done, double speed, const std::string& note) {
  std::string name;
  {
    std::lock_guard<std::mutex> guard(run.lock);
    name = BaseName(run.path.empty() ? run.options.savePath : run.path);
  }
  if (name.empty()) name = BaseName(run.options.url);
  std::string line = ProgressLine(name, done, run.knownSize.load(), speed, run.active.load(), note,
                                  platform::StandardErrorColumns());
  tools::Print(platform::ConsoleStream::kError, "\r%s", line.c_str());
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

// The file's final name as the engine gave it, else the save path.
std::string LocalPathOrSave(Run& run) {
  std::lock_guard<std::mutex> guard(run.lock);
  if (!run.path.empty()) return run.path;
  std::string part = run.workPath;
  if (part.size() > tools::kPartSuffix.size())
    return part.substr(0, part.size() - tools::kPartSuffix.size());
  return run.options.savePath;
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
  dl::ResumeOptions resume;
  resume.workSuffix = std::string(tools::kPartSuffix);
  resume.hook = OnResume;
  resume.startedOver = OnStartOver;
  if (dl::StartResumableTask(run.download, param, resume) != 1) {
    if (o.savePath.size() > static_cast<size_t>(platform::kMaxPath)) {
      tools::Print(platform::ConsoleStream::kError,
                   "download: cannot start: the save path is longer than %d characters\n",
                   platform::kMaxPath);
    } else {
      tools::Print(platform::ConsoleStream::kError,
                   "download: cannot start: %s is not an http://, https:// or ftp:// address "
                   "with a host\n",
                   tools::MaskPasswords(o.url).c_str());
    }
    return 2;
  }

  bool bar = !o.quiet && platform::StandardErrorIsTerminal();
  bool cancelled = false;
  bool refused = false;
  uint64_t started = platform::TickMs();
  uint64_t lastSample = started;
  uint64_t lastDraw = 0;
  uint64_t lastSave = started;
  int64_t doneAtSave = -1;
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
    int64_t done = dl::DoneLength(run.download);
    if (!refused && run.refused) {
      refused = true;
      dl::Cancel(run.download);
    }
    if (!cancelled && !refused && platform::InterruptRequested()) {
      cancelled = true;
      // Cancel waits for the connections and returns; TaskFinished follows.
      dl::Cancel(run.download);
    }
    uint64_t now = platform::TickMs();
    std::vector<std::string> notes;
    {
      std::lock_guard<std::mutex> guard(run.lock);
      notes.swap(run.notes);
    }
    for (const std::string& note : notes) {
      // Over the progress line, which the next draw puts back.
      int width = bar ? platform::StandardErrorColumns() - 1 : 0;
      tools::Print(
          platform::ConsoleStream::kError, "%s%s%s\n", bar ? "\r" : "", note.c_str(),
          std::string(static_cast<size_t>(std::max(0, width - Columns(note))), ' ').c_str());
    }
    if (now - lastSave >= kStateSaveMs && !cancelled && done != doneAtSave) {
      // The engine flushes the file before it gives the table: the state
      // never claims a byte that a crash could lose.
      std::vector<dl::SavedSegment> table;
      std::string part;
      std::string validator;
      {
        std::lock_guard<std::mutex> guard(run.lock);
        part = run.workPath;
        validator = run.validator;
      }
      std::lock_guard<std::mutex> saving(run.saveLock);
      if (!part.empty() && run.knownSize.load() > 0 &&
          dl::SaveableSegments(run.download, table) == 1) {
        SaveState(run, part, run.knownSize.load(), validator, table);
      }
      lastSave = now;
      doneAtSave = done;
    }
    if (now - lastSample >= 1000) {
      speed = dl::TakeSpeedSample(run.download) * 1000.0 / static_cast<double>(now - lastSample);
      lastSample = now;
    }
    if (bar && !cancelled && !refused && now - lastDraw >= 100) {
      // A retry is shown until bytes flow again.
      std::string note;
      {
        std::lock_guard<std::mutex> guard(run.lock);
        if (!run.retryNote.empty() && run.doneAtRetry < 0) run.doneAtRetry = done;
        if (!run.retryNote.empty() && done > run.doneAtRetry) run.retryNote.clear();
        note = run.retryNote;
      }
      DrawProgress(run, done, speed, note);
      lastDraw = now;
    }
  }
  // The task thread releases the task after TaskFinished; let it finish.
  dl::WaitForTaskThreads(10000);

  int64_t size = 0;
  int64_t doneAtFinish = 0;
  int64_t finishValue = 0;
  std::string path;
  std::string lastError;
  std::string part;
  std::string validator;
  std::vector<dl::SavedSegment> finalTable;
  bool finalTableSaved = false;
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> guard(run.lock);
    size = run.size;
    doneAtFinish = run.doneAtFinish;
    finishValue = run.finishValue;
    path = run.path.empty() ? o.savePath : run.path;
    lastError = run.refused ? run.refusal : run.lastError;
    part = run.workPath;
    validator = run.validator;
    finalTable = run.finalTable;
    finalTableSaved = run.finalTableSaved;
    notes.swap(run.notes);
  }
  if (bar && !notes.empty()) tools::Print(platform::ConsoleStream::kError, "\n");
  for (const std::string& note : notes)
    tools::Print(platform::ConsoleStream::kError, "%s\n", note.c_str());
  bool complete = !cancelled && size >= 0 && doneAtFinish == size;
  if (bar) {
    // The last line shows the average speed of the whole download.
    double seconds = static_cast<double>(platform::TickMs() - started) / 1000.0;
    if (complete) DrawProgress(run, size, static_cast<double>(size) / std::max(seconds, 0.001), "");
    tools::Print(platform::ConsoleStream::kError, "\n");
  }
  if (run.alreadyComplete) {
    tools::Print(platform::ConsoleStream::kError,
                 "download: %s is complete already; nothing to do (-c)\n",
                 LocalPathOrSave(run).c_str());
    return 0;
  }
  // The engine made the work file once the resume hook had chosen it.
  bool madeFile = !part.empty() && platform::FileExists(part);
  // What an unfinished download keeps: the work file with its state, or
  // nothing when no byte of it is on the disk.
  int64_t kept = finalTableSaved ? tools::SavedBytes(finalTable) : finishValue;
  auto keep = [&]() -> std::string {
    if (!madeFile) return {};
    if (kept <= 0) {
      RemoveWorkFiles(part);
      return {};
    }
    if (finalTableSaved && size > 0) {
      SaveState(run, part, static_cast<int32_t>(size), validator, finalTable);
    }
    return part;
  };
  if (cancelled) {
    if (!madeFile) {
      tools::Print(platform::ConsoleStream::kError, "download: cancelled; nothing was saved\n");
      return 130;
    }
    std::string kept_path = keep();
    if (kept_path.empty()) {
      tools::Print(platform::ConsoleStream::kError,
                   "download: cancelled; nothing had arrived, %s removed\n", part.c_str());
    } else {
      // TaskFinished carries the bytes in the file when a task is cancelled.
      tools::Print(platform::ConsoleStream::kError,
                   "download: cancelled; %lld bytes kept in the unfinished file %s\n",
                   static_cast<long long>(finishValue), kept_path.c_str());
    }
    return 130;
  }
  if (complete && madeFile) {
    platform::Status renamed = platform::RenameReplace(part, path);
    if (!renamed.ok()) {
      tools::Print(platform::ConsoleStream::kError, "download: cannot rename %s: %s\n",
                   part.c_str(), renamed.ToString().c_str());
      return 1;
    }
    RemoveWorkFiles(part);
  }
  if (complete) {
    if (o.minisignKey) {
      int checked = CheckSignature(param, key, path);
      if (checked != 0) return checked;
    }
    if (!o.quiet) {
      tools::Print(platform::ConsoleStream::kError, "download: saved %s (%lld bytes%s)\n",
                   path.c_str(), static_cast<long long>(size),
                   o.minisignKey ? ", signature verified" : "");
    }
    return 0;
  }
  // The existing file was kept as --on-exists asked, not a failure to create it.
  if (run.existsAnswer == 1 || run.existsAnswer == 2) {
    tools::Print(platform::ConsoleStream::kError,
                 "download: the file exists already in %s and was left as it is; nothing was "
                 "downloaded (--on-exists %s)\n",
                 o.savePath.c_str(), run.existsAnswer == 1 ? "abort" : "keep");
    return 1;
  }
  std::string reason = lastError.empty() ? "the download ended incomplete" : lastError;
  if (size >= 0) {
    tools::Print(platform::ConsoleStream::kError, "download: failed after %lld of %lld bytes: %s\n",
                 static_cast<long long>(doneAtFinish), static_cast<long long>(size),
                 reason.c_str());
    if (madeFile) {
      std::string kept_path = keep();
      tools::Print(platform::ConsoleStream::kError, "download: %s\n",
                   kept_path.empty()
                       ? (part + " removed").c_str()
                       : ("what arrived is kept in the unfinished file " + kept_path).c_str());
    }
  } else {
    tools::Print(platform::ConsoleStream::kError, "download: failed: %s\n", reason.c_str());
    if (madeFile) keep();
  }
  return 1;
}
