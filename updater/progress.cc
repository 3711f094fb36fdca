#include "updater/progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/fs.h"
#include "platform/process.h"
#include "updater/app.h"
#include "updater/engine_port.h"
#include "updater/install.h"
#include "updater/signature_check.h"
#include "updater/state.h"
#include "updater/stop_app.h"

namespace upd {

namespace {

constexpr int kMaxExtraConnections = 10;
constexpr uint64_t kSpeedIntervalMs = 500;

void ShowProgress(UpdaterState& state) REQUIRES(EventLock()) {
  platform::ui::Runtime& ui = Ui();
  int64_t done = Engine().DoneLength(*state.download);
  ui.SetProgressPosition(ProgressPosition(done, state.packageSize));
  // The bar keeps what it stores, not what it draws, so a done length above
  // the size shows as more than 100%.
  std::string label = std::to_string(ui.ProgressPosition()) + "%";
  label += "   ";
  // Samples are taken at most every half second and divided by the time
  // since the last one; the events between show the last rate. (A sample per
  // event would show the bytes of one receive, 20 KB or 0, as a rate.)
  uint64_t now = Engine().TickMs();
  uint64_t elapsed = now - state.speedSampleTick;
  if (elapsed >= kSpeedIntervalMs) {
    double rate = static_cast<double>(Engine().TakeSpeedSample(*state.download)) * 1000.0 /
                  static_cast<double>(elapsed);
    state.shownSpeed = static_cast<int32_t>(std::min(rate, 2147483647.0));
    state.speedSampleTick = now;
  }
  label += SpeedText(state.shownSpeed);
  ui.SetText(platform::ui::Control::Label, label);
}

}  // namespace

int ExtraConnectionRequests(int64_t packageSize) {
  double units = std::trunc(static_cast<double>(packageSize) / 20480.0);
  if (units <= 0) return 0;
  return units >= kMaxExtraConnections ? kMaxExtraConnections : static_cast<int>(units);
}

std::string FormatAmount(double value) {
  double rounded = value;
  if (value != 0) {
    double scaled = std::fabs(value) * 100.0 + 0.000000000001;
    double whole = std::floor(scaled);
    if (scaled - whole >= 0.5) whole += 1;
    rounded = std::copysign(whole / 100.0, value);
  }
  // "%.13g" as in the "C" locale: the window toolkit puts the user's locale
  // in force, whose decimal comma would break the text.
  char buffer[64];
  std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::general, 13);
  std::string text(buffer, written.ptr);

  size_t point = text.find('.');
  if (point == std::string::npos) {
    text += ".00";
    point = text.size() - 3;
  } else {
    while (text.size() - point - 1 < 2) text += '0';
  }

  size_t first = text[0] == '-' ? 1 : 0;
  bool plain = first < text.size();
  for (size_t i = first; i < text.size(); ++i) {
    if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) plain = false;
  }
  if (!plain) return text;
  std::string grouped;
  size_t digits = point - first;
  grouped.append(text, 0, first);
  for (size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) grouped += ',';
    grouped += text[first + i];
  }
  grouped.append(text, point, std::string::npos);
  return grouped;
}

std::string SpeedText(int32_t speed) {
  double s = speed;
  if (speed < 1024) return FormatAmount(s) + " Bytes/S";
  if (s - 1048576.0 < -0.0000001) return FormatAmount(s / 1024.0) + " KB/S";
  if (s - 1073741824.0 < -0.0000001) return FormatAmount(s / 1048576.0) + " MB/S";
  return "";
}

int ProgressPosition(int64_t done, int64_t size) {
  if (size == 0) return 0;
  double position = std::trunc(static_cast<double>(done) * 100.0 / static_cast<double>(size));
  if (position >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (position <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(position);
}

void StartUpdate() {
  // Held throughout, so that no event of the task is handled before
  // `downloading` tells what became of the start, and so that the exit
  // routine never releases the record under this thread.
  platform::MutexLock hold(EventLock());
  UpdaterState* state = Globals();
  if (state == nullptr || ProgramEnding()) return;
  // Another updater in this folder, or an earlier install that could not be
  // undone: nothing is stopped, downloaded or touched.
  if (!InstallFolderReady()) return;
  platform::ui::Runtime& ui = Ui();
  ui.SetVisible(platform::ui::Control::Label, true);
  ui.SetVisible(platform::ui::Control::ProgressBar, true);

  Engine().SetEngineOptions(20480, 5, 100);

  dl::TaskParam& param = state->taskParam;
  param.Options = 1;
  state->taskTexts.address = state->packageAddress;
  state->taskTexts.password.clear();
  param.EventCallback = OnDownloadEvent;
  param.MessageCallback = OnDownloadMessage;
  state->taskTexts.savePath = state->runDirectory + platform::kPathSeparator;
  BindTaskParamTexts(*state);

  state->callerProcessName = FindProcessNameById(state->callerProcessId);
  state->callerExecutablePath =
      state->callerProcessId != 0 ? platform::ProcessExecutablePath(state->callerProcessId) : "";
  // A key file that is there but holds no key refuses the update before the
  // application is ended.
  if (!LoadTrustedKey(*state)) {
    ReportSignatureFailed(*state);
    return;
  }
  StopRunningApplication();
  if (ProgramEnding()) return;

  state->shownSpeed = 0;
  state->speedSampleTick = Engine().TickMs();
  if (Engine().StartTask(*state->download, param) != 1) {
    ReportDownloadFailed(*state);
    return;
  }
  state->downloading = 1;
}

void OnDownloadMessage(dl::Connection*, const char*, const char* text, int32_t kind,
                       dl::DownloadTask*) {
  if (kind != dl::kStatusError || text == nullptr) return;
  platform::MutexLock hold(EventLock());
  UpdaterState* state = Globals();
  if (state == nullptr || ProgramEnding()) return;
  state->lastDownloadError = text;
}

intptr_t OnDownloadEvent(int32_t code, intptr_t, intptr_t second, intptr_t, dl::DownloadTask*) {
  const intptr_t result = code == dl::FileExists ? 0 : 1;
  platform::MutexLock hold(EventLock());
  UpdaterState* state = Globals();
  if (state == nullptr || ProgramEnding()) return result;

  state->packagePath = Engine().LocalPath(*state->download);
  switch (code) {
    case dl::SizeKnown: {
      state->packageSize = static_cast<int32_t>(second);
      state->sizeKnown = true;
      int requests = ExtraConnectionRequests(state->packageSize);
      for (int i = 0; i < requests; ++i) Engine().AddConnection(*state->download);
      break;
    }
    case dl::TaskFinished: {
      int64_t done = Engine().DoneLength(*state->download);
      if (state->sizeKnown && done == state->packageSize) {
        // Nothing of the package is unpacked before its signature holds.
        if (PackageSignatureHolds(*state)) CompleteUpdate(*state);
      } else {
        // The task created the package file before it told the size; an
        // incomplete one is of no use, and a failed update leaves the
        // application's folder as it was.
        if (state->sizeKnown) platform::DeleteFile(state->packagePath);
        ReportDownloadFailed(*state);
      }
      break;
    }
    case dl::BytesReceived:
      ShowProgress(*state);
      break;
    default:
      break;
  }
  return result;
}

}  // namespace upd
