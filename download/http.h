// HTTP transfer: the probe and segment requests, header parsing, redirects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/connection.h"
#include "download/engine.h"
#include "download/protocol_types.h"

namespace dl {

struct DownloadTask;

// Fills the task's HttpTaskInfo from the caller's parameters and the parsed address.
void HttpPrepareTask(DownloadTask* task, const TaskParam& param, const UrlParts& url);

// Open steps for the worker: 1 ready, 0 failed for good, -1 retryable.
// On 1 the carried body bytes are at the start of `buffer` and their count in
// *bodyCount; HttpOpenFirst also gives the further connections to start.
int HttpOpenFirst(DownloadTask* task, Connection* connection, int32_t wanted, uint32_t ownerId,
                  char* buffer, int32_t* bodyCount, int32_t* furtherConnections);
int HttpOpenSegment(DownloadTask* task, Connection* connection, char* buffer, int32_t* bodyCount);

}  // namespace dl
