// Status messages with their time stamps, event queuing and the progress
// counters of a task.
#include <cstdio>

#include "download/task.h"
#include "platform/clock.h"

namespace dl {

std::string FormatTimeStamp(int year, int month, int day, int hour, int minute, int second) {
  char text[128];
  int n = std::snprintf(text, sizeof text, "%d年%d月%d日", year, month, day);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return {};
  // Trailing zero parts are left off: 10:30:00 reads 10时30分, midnight shows
  // the date alone.
  if (second != 0) {
    std::snprintf(text + n, sizeof text - n, "%d时%d分%d秒", hour, minute, second);
  } else if (minute != 0) {
    std::snprintf(text + n, sizeof text - n, "%d时%d分", hour, minute);
  } else if (hour != 0) {
    std::snprintf(text + n, sizeof text - n, "%d时", hour);
  }
  return text;
}

void ReportStatus(Connection* connection, const std::string& text, int32_t kind) {
  if (connection == nullptr || connection->task == nullptr) return;
  platform::LocalTime now = platform::NowLocal();
  auto* message = new StatusMessage;
  message->kind = kind;
  message->timeStamp =
      FormatTimeStamp(now.year, now.month, now.day, now.hour, now.minute, now.second);
  message->text = text;
  if (!QueueCommand(connection->task, CmdStatusMessage, reinterpret_cast<intptr_t>(connection),
                    reinterpret_cast<intptr_t>(message), 0, 0)) {
    delete message;
  }
}

void RaiseEvent(DownloadTask* task, int32_t code, intptr_t first, intptr_t second, intptr_t third) {
  QueueCommand(task, CmdRaiseEvent, code, first, second, third);
}

void AddReceivedBytes(DownloadTask* task, Connection* connection, int32_t bytes) {
  if (task == nullptr) return;
  platform::MutexLock guard(task->progressLock);
  task->doneLength += bytes;
  task->speedCounter += bytes;
  if (connection != nullptr) connection->receivedBytes += bytes;
}

void AddCarriedBytes(DownloadTask* task, Connection* connection, int32_t bytes) {
  if (task == nullptr) return;
  platform::MutexLock guard(task->progressLock);
  task->doneLength += bytes;
  if (connection != nullptr) connection->receivedBytes += bytes;
}

bool TaskLoopRunning(const DownloadTask* task) {
  return task != nullptr && task->running.load() == 1;
}

std::string TaskLocalPath(DownloadTask* task) {
  if (task == nullptr) return {};
  platform::MutexLock guard(task->pathLock);
  return task->localPath;
}

void SetTaskLocalPath(DownloadTask* task, const std::string& path) {
  if (task == nullptr) return;
  platform::MutexLock guard(task->pathLock);
  task->localPath = path;
}

}  // namespace dl
