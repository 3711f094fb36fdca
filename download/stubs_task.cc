// Placeholder definitions until the task engine lands; the engine core
// replaces this file.
#include "download/engine.h"
#include "download/task.h"

namespace dl {

Download::~Download() = default;
EngineSettings& Settings() {
  static EngineSettings settings;
  return settings;
}
void RestoreDefaultSettings() {}
std::string DefaultAnonymousPassword() {
  return "updater@localhost";
}
void SetDefaultAnonymousPassword(const std::string&) {}
int SetEngineOptions(int32_t, int32_t, int32_t) {
  return 1;
}
int StartTask(Download&, const TaskParam&) {
  return 0;
}
std::string LocalPath(Download&) {
  return {};
}
int AddConnection(Download&) {
  return 0;
}
int32_t DoneLength(Download&) {
  return 0;
}
int32_t TakeSpeedSample(Download&) {
  return 0;
}
void Cancel(Download&) {}

void BuildSegments(SegmentTable&, int32_t, int32_t, int32_t, int32_t) {}
int SplitForNewConnection(SegmentTable&, int32_t, int32_t) {
  return -1;
}
int FirstFreeSegment(SegmentTable&) {
  return -1;
}
int64_t SumDone(const SegmentTable&) {
  return 0;
}
bool HasSegments(const SegmentTable&) {
  return false;
}
Segment SegmentAt(const SegmentTable&, int) {
  return {};
}
void ClaimSegment(SegmentTable&, int, uint32_t, Connection*) {}
void SetSegmentOwnerThread(SegmentTable&, int, uint32_t) {}
void AddSegmentDone(SegmentTable&, int, int32_t) {}
void ReleaseSegment(SegmentTable&, int) {}
std::string FormatTimeStamp(int, int, int, int, int, int) {
  return {};
}
int QueueCommand(DownloadTask*, int32_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  return 0;
}
void RaiseEvent(DownloadTask*, int32_t, intptr_t, intptr_t, intptr_t) {}
void AddReceivedBytes(DownloadTask*, Connection*, int32_t) {}
bool TaskLoopRunning(const DownloadTask*) {
  return false;
}
std::string TaskLocalPath(DownloadTask*) {
  return {};
}
void SetTaskLocalPath(DownloadTask*, const std::string&) {}
void ReportStatus(Connection*, const std::string&, int32_t) {}

}  // namespace dl

namespace dl {
void SetWorkerForTesting(WorkerFn) {}
}  // namespace dl
