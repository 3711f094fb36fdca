// The choice of a task's protocol steps, and the steps of the streaming
// protocols, which the engine accepts but cannot transfer.
#include "download/protocol.h"

#include "download/task.h"

namespace dl {

namespace {

void PrepareStream(DownloadTask* task, const TaskParam& param, const UrlParts&) {
  task->streamAddress = param.Address != nullptr ? param.Address : "";
}

OpenResult RefuseStream(DownloadTask*, Connection* connection, int32_t, char*, OpenedAnswer&) {
  ReportStatus(connection, "暂不支持流媒体协议", kStatusError);
  return OpenResult::kFailed;
}

OpenResult NoStreamSegment(DownloadTask*, Connection*, char*, OpenedAnswer&, bool) {
  return OpenResult::kFailed;
}

std::optional<std::string_view> NoRemotePath(const DownloadTask*) {
  return std::nullopt;
}

bool NeverSplits(const DownloadTask*) {
  return false;
}

// mms splits on whole packets.
int SplitByPacket(DownloadTask* task) {
  return task->segments.SplitForNewConnection(task->packetSize, CurrentBufferSize());
}

// rtsp runs on one connection: a new one only takes over the stream once
// none runs.
int OnlyConnection(DownloadTask* task) {
  if (ActiveConnections(task) != 0 || task->segments.Empty()) return -1;
  return 0;
}

}  // namespace

int SplitBySize(DownloadTask* task) {
  return task->segments.SplitForNewConnection(0, CurrentBufferSize());
}

const ProtocolSteps kMmsSteps = {
    .prepare = PrepareStream,
    .openFirst = RefuseStream,
    .openSegment = NoStreamSegment,
    .endConnection = nullptr,
    .remotePath = NoRemotePath,
    .canSplit = NeverSplits,
    .segmentForNewConnection = SplitByPacket,
    .validator = nullptr,
    .firstAnswerIsWholeFile = false,
};

const ProtocolSteps kRtspSteps = {
    .prepare = PrepareStream,
    .openFirst = RefuseStream,
    .openSegment = NoStreamSegment,
    .endConnection = nullptr,
    .remotePath = NoRemotePath,
    .canSplit = NeverSplits,
    .segmentForNewConnection = OnlyConnection,
    .validator = nullptr,
    .firstAnswerIsWholeFile = false,
};

const ProtocolSteps* StepsForUrlType(int32_t type) {
  switch (type) {
    case kUrlHttp:
    case kUrlHttps:  // the same steps over TLS (HttpPrepareTask sets it up)
      return &kHttpSteps;
    case kUrlFtp:
      return &kFtpSteps;
    case kUrlMms:
      return &kMmsSteps;
    case kUrlRtsp:
      return &kRtspSteps;
    default:
      return nullptr;
  }
}

}  // namespace dl
