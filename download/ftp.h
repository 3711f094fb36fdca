// FTP transfer: login, restart probe, size, passive and active data
// connections, restarted retrievals for segments.
#pragma once

#include <cstdint>

#include "download/connection.h"
#include "download/engine.h"

namespace dl {

struct DownloadTask;

// Fills the task's FtpTaskInfo from the caller's parameters and the parsed address.
void FtpPrepareTask(DownloadTask* task, const TaskParam& param, const UrlParts& url);

// Open steps for the worker: 1 ready, 0 failed for good, -1 retryable. The
// FTP steps carry no body bytes.
int FtpOpenFirst(DownloadTask* task, Connection* connection, int32_t wanted,
                 int32_t* furtherConnections);
int FtpOpenSegment(DownloadTask* task, Connection* connection);
// The end steps of an FTP connection: reads and reports the final reply unless
// the connection failed or was stopped.
void FtpEndConnection(DownloadTask* task, Connection* connection, bool failedOrStopped);

}  // namespace dl
