// Driving the package download and showing its progress.
#pragma once

#include <cstdint>
#include <string>

#include "download/engine.h"
#include "updater/state.h"

namespace upd {

inline constexpr char kDownloadFailedText[] = "更新包下载失败";

// Runs once on the update thread: shows the label and the bar, sets the
// engine options and the task parameters, ends the running application and
// starts the package download.
void StartUpdate() EXCLUDES(EventLock());

// The package task's EventCallback. 0 for FileExists (the engine then picks a
// new name by itself), 1 for everything else.
// The task's status messages: its errors are kept for the failure message.
void OnDownloadMessage(dl::Connection* connection, const char* timeStamp, const char* text,
                       int32_t kind, dl::DownloadTask* task) EXCLUDES(EventLock());

intptr_t OnDownloadEvent(int32_t code, intptr_t first, intptr_t second, intptr_t third,
                         dl::DownloadTask* task) EXCLUDES(EventLock());

// Extra connections asked for once the size is known: one per full 20480
// bytes, at most ten.
int ExtraConnectionRequests(int64_t packageSize);

// The number with two decimals, halves rounded away from zero, and thousands
// separators: 1023 gives "1,023.00".
std::string FormatAmount(double value);

// The speed part of the label: bytes, KB or MB per second; empty from 1 GB on.
std::string SpeedText(int32_t speed);

// Bar position for `done` of `size` bytes: the percentage truncated toward
// zero, 0 while the size is unknown.
int ProgressPosition(int64_t done, int64_t size);

}  // namespace upd
