// FTP transfer: login, restart probe, size, passive and active data
// connections, restarted retrievals for segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/connection.h"
#include "download/engine.h"
#include "download/protocol.h"

namespace dl {

struct DownloadTask;

// Fills the task's FtpTaskInfo from the caller's parameters and the parsed address.
void FtpPrepareTask(DownloadTask* task, const TaskParam& param, const UrlParts& url);

// Open steps for the worker (kFtpSteps runs them). The FTP steps carry no
// body bytes.
OpenResult FtpOpenFirst(DownloadTask* task, Connection* connection, int32_t wanted,
                        int32_t* furtherConnections);
OpenResult FtpOpenSegment(DownloadTask* task, Connection* connection);
// The end steps of an FTP connection: closes the listening and the data
// socket, then reads and reports the final reply unless the connection failed
// or was stopped, then closes the control socket. Every socket field is left
// null, so the worker's own clean-up finds nothing more to close.
void FtpEndConnection(DownloadTask* task, Connection* connection, bool failedOrStopped);

// ---------------------------------------------------------------- pieces
// The parts below hold no task state of their own; they are exposed so that
// they can be tested and fuzzed on their own.

// Reply capacities: welcome, login, probe, CWD and SIZE replies are short;
// TYPE, PASV, PORT, REST and RETR replies long. Text beyond the capacity is
// read and dropped.
inline constexpr size_t kFtpShortReply = 2048;
inline constexpr size_t kFtpLongReply = 20480;
// A control line, its CR LF included.
inline constexpr int32_t kFtpLineCapacity = 5120;
// A command line, its CR LF included.
inline constexpr size_t kFtpCommandLimit = 1024;
// The user name and the password fields hold this many bytes.
inline constexpr size_t kFtpFieldLimit = 255;

// Takes "user:password@host[:port]" apart when the address is ftp-like
// ("f", "t", any letter, "://"). Returns 1 and sets all three when the
// authority carried a user name and a password that fit their fields.
// "user@host" without a password sets the user name and the host and
// returns 0. Any other address leaves the three untouched and returns 0.
int FtpSplitCredentials(std::string_view address, std::string& userName, std::string& password,
                        std::string& host);

// 1 binary, 2 ASCII for mode 3 (binary when the address's extension, from
// its last "." on, occurs in `binaryExtensions`); any other mode is returned
// unchanged, and only 1 means binary.
int32_t FtpChooseType(int32_t transferMode, const char* address, const char* binaryExtensions);

struct FtpDataAddress {
  std::string address;  // dotted IPv4 as the server named it
  uint16_t port = 0;
};
// The address and port of a 227 reply's "(h1,h2,h3,h4,p1,p2)": six decimal
// numbers of 0 to 255; none for anything else, and for port 0.
std::optional<FtpDataAddress> FtpParsePassiveReply(std::string_view reply);

// Reads one control line, one byte per receive, until CR LF or until the
// buffer holds capacity - 1 bytes; NUL-terminates it. Returns the bytes read;
// a failed receive is reported and ends the line early.
int FtpReadLine(Connection* connection, char* buffer, int32_t capacity, int32_t timeoutMs);
// Reads one whole reply, single- or multi-line, reporting every line (kind 2)
// with `secret` masked out of it when given. The final line (and its
// continuation when it was cut) goes into `reply`, at most capacity - 1
// bytes. Returns the three-digit code, 0 when no complete reply arrived.
int FtpReadReply(Connection* connection, std::string& reply, size_t capacity, int32_t timeoutMs,
                 std::string_view secret = {});
// Sends `command` with CR LF on the control socket and reads the reply.
// Returns the reply code, 0 without a reply, or the send's negative code.
int FtpCommand(Connection* connection, std::string_view command, std::string& reply,
               size_t capacity, int32_t timeoutMs, std::string_view secret = {});

}  // namespace dl
