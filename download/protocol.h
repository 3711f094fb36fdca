// The steps of a transfer protocol, as the connection worker drives them.
//
// Every protocol the engine speaks is one table of steps. The table is chosen
// once, when the task is prepared from its address, and the worker and the
// task loop reach the protocol only through it, so a new protocol is a new
// table and a protocol over another stream is the same steps under another
// entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/connection.h"
#include "download/engine.h"

namespace dl {

struct DownloadTask;

// The buffer an open step receives holds at least this many bytes, so that an
// answer's header and the body bytes that came after it always fit.
inline constexpr size_t kAnswerArea = 4096;

// The result of an open step, and of the steps it is made of.
enum class OpenResult : int32_t {
  kRetry = -1,  // failed; the worker may try again after its pause
  kFailed = 0,  // failed for good
  kReady = 1,   // done: the connection can go on
};

// What an open step hands over besides its result.
struct OpenedAnswer {
  // Body bytes that came with the answer, at the start of the buffer.
  int32_t carried = 0;
  // The first open: further connections the segment table has work for.
  int32_t further = 0;
  // A segment open: the server answered with the whole file from offset 0,
  // so the socket delivers the file to its end, past the segment.
  bool wholeFile = false;
  // A whole-file answer to a request from a later offset: the stream bytes
  // (carried ones first) to pass over before the bytes at that offset.
  int32_t skip = 0;
  // A continued task's first range request was answered with the whole
  // file: the download starts over from offset 0 with this answer.
  bool fromStart = false;
  // A segment open: the file offset after the answer's last byte (an answer
  // may end before its segment does), and whether the connection carries
  // the next request once that byte has been read.
  int32_t end = INT32_MAX;
  bool reusable = false;
};

struct ProtocolSteps {
  // Fills the task's protocol fields from the caller's parameters (already
  // copied by StartTask) and the parsed address.
  void (*prepare)(DownloadTask* task, const TaskParam& param, const UrlParts& url);
  // The first connection: learns the size and builds the segment table with
  // `wanted` further segments at most, the connection holding segment 0.
  // `buffer` holds at least kAnswerArea bytes.
  OpenResult (*openFirst)(DownloadTask* task, Connection* connection, int32_t wanted, char* buffer,
                          OpenedAnswer& answer);
  // A connection for the segment at connection->segmentIndex, from its start
  // plus what is done. With `reuse` the request goes out on the data socket
  // that the last answer, read to its end, left open (see OpenedAnswer).
  OpenResult (*openSegment)(DownloadTask* task, Connection* connection, char* buffer,
                            OpenedAnswer& answer, bool reuse);
  // The connection's last protocol step before the worker closes what is
  // left; none when the protocol has nothing to say at the end.
  void (*endConnection)(DownloadTask* task, Connection* connection, bool failedOrStopped);
  // The path on the server whose last part, percent-decoded, names the local
  // file when the save path is a folder; none when there is none.
  std::optional<std::string_view> (*remotePath)(const DownloadTask* task);
  // Whether a further connection can have work once the first connection
  // has opened: a worker splits off the far half of a segment in use only
  // then, and AddConnection refuses otherwise.
  bool (*canSplit)(const DownloadTask* task);
  // The task loop's choice of work for a new connection: a segment index
  // (marked in use) or a negative value for none.
  int (*segmentForNewConnection)(DownloadTask* task);
  // The validator the first connection learnt of the file (a strong ETag,
  // else Last-Modified; "" when the server gave none), or none when the
  // protocol has no validators; none for a protocol without the entry.
  std::optional<std::string> (*validator)(const DownloadTask* task);
  // The first answer carries the file from offset 0 to its end, so its
  // connection may read on into segments that nobody started.
  bool firstAnswerIsWholeFile;
};

// The steps for an address type (UrlType), or nullptr for none.
const ProtocolSteps* StepsForUrlType(int32_t type);

// The protocols' tables.
extern const ProtocolSteps kHttpSteps;
extern const ProtocolSteps kFtpSteps;
// mms and rtsp: the engine has no transfer of its own for them; the first
// open fails for good with a status message.
extern const ProtocolSteps kMmsSteps;
extern const ProtocolSteps kRtspSteps;

// The usual choice of work for a new connection: a free segment, else the far
// half of the segment with the most left, when that leaves each side at least
// a buffer's worth.
int SplitBySize(DownloadTask* task);

}  // namespace dl
