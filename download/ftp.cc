// FTP transfer for the download engine: the control dialogue of the two open
// steps, the data connection in passive or active mode, and the end step.
//
// The control connection is read one byte per receive so that a reply is
// never read beyond its CR LF: the final reply of a transfer must still be
// there when the connection ends. File data only ever passes through the
// data socket, which the worker reads.
#include "download/ftp.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/messages.h"
#include "download/mystrlib.h"
#include "download/task.h"
#include "platform/clock.h"

namespace dl {

namespace {

// USER and PASS take arguments up to this length, CWD a directory up to the
// next.
constexpr size_t kCredentialLimit = 250;
constexpr size_t kDirectoryLimit = 251;

constexpr int32_t kModePassive = 1;
constexpr int32_t kModeActive = 2;

void Say(Connection* connection, const std::string& text, int32_t kind) {
  ReportStatus(connection, text, kind);
}

// The data mode is shared by every connection of the task and written by
// whichever finds passive mode failing; it only ever goes from 1 to 2.
int32_t DataMode(DownloadTask* task) {
  return std::atomic_ref<int32_t>(task->ftp.dataMode).load();
}
void SwitchToActive(DownloadTask* task) {
  std::atomic_ref<int32_t>(task->ftp.dataMode).store(kModeActive);
}

void CloseAll(Connection* connection) {
  ReplaceConnectionSocket(connection, SocketSlot::kListen, nullptr);
  ReplaceConnectionSocket(connection, SocketSlot::kData, nullptr);
  ReplaceConnectionSocket(connection, SocketSlot::kControl, nullptr);
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A reply line without its line end, with the secret masked out, for the
// status texts.
std::string ForReport(std::string_view line, std::string_view secret) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string text(line);
  if (!secret.empty()) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 6)) {
      text.replace(at, secret.size(), "******");
    }
  }
  return text;
}

bool IsFinalLine(std::string_view line) {
  return line.size() >= 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9' && line[3] == ' ';
}

void Append(std::string& reply, std::string_view text, size_t capacity) {
  if (capacity == 0 || reply.size() >= capacity - 1) return;
  reply.append(text.substr(0, capacity - 1 - reply.size()));
}

bool ParseSmallNumber(std::string_view text, int& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value <= 255;
}

// ---------------------------------------------------------------- dialogue

// 1 logged in, 0 not.
int FtpLogin(Connection* connection, const std::string& userName, const std::string& password,
             int32_t timeoutMs) {
  std::string reply;
  if (userName.size() > kCredentialLimit) return 0;
  Say(connection, "USER " + userName, kStatusCommand);
  int code = FtpCommand(connection, "USER " + userName, reply, kFtpShortReply, timeoutMs);
  if (code == kErrSendTimeout) {
    Say(connection, "超时", kStatusCommand);
    return 0;
  }
  if (code == 230) return 1;
  if (code != 331) return 0;
  if (password.size() > kCredentialLimit) return 0;
  Say(connection, "PASS ******", kStatusCommand);
  code = FtpCommand(connection, "PASS " + password, reply, kFtpShortReply, timeoutMs, password);
  if (code == 230) return 1;
  Say(connection, code == 530 ? kErrorOccurred : "暂时不支持的回应", kStatusError);
  return 0;
}

// 1 when the server can restart a retrieval at an offset.
// `code` receives the reply code: a 350 set the server's restart marker
// even when its text does not count as support.
int FtpProbeRest(Connection* connection, std::string& reply, int32_t timeoutMs,
                 int* code = nullptr) {
  int answer = FtpCommand(connection, "REST 100", reply, kFtpShortReply, timeoutMs);
  if (code) *code = answer;
  if (answer != 350) return 0;
  return reply.find("Restart") != std::string::npos || reply.find("restart") != std::string::npos
             ? 1
             : 0;
}

// The file's size, or -1 when it cannot be learned.
int32_t FtpSizeOf(Connection* connection, const std::string& path, std::string& reply,
                  int32_t timeoutMs) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  std::string directory = path.substr(0, slash + 1);
  std::string name = path.substr(slash + 1);
  Say(connection, "CWD " + directory, kStatusCommand);
  if (directory.size() > kDirectoryLimit) return -1;
  if (FtpCommand(connection, "CWD " + directory, reply, kFtpShortReply, timeoutMs) != 250) {
    return -1;
  }
  Say(connection, "SIZE " + name, kStatusReply);
  int code = FtpCommand(connection, "SIZE " + name, reply, kFtpShortReply, timeoutMs);
  if (code == 550) {
    Say(connection, "文件不存在", kStatusError);
    return -1;
  }
  if (code != 213 || reply.size() < 4) return -1;
  std::string_view digits = std::string_view(reply).substr(4);
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  std::string_view rest = digits;
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  std::string_view number = digits.substr(0, digits.size() - rest.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Digits alone, then the line's end: a sign, another character or a line
  // broken inside is no size.
  if (number.empty() || (rest != "\r\n" && !rest.empty())) {
    Say(connection, Format("SIZE 返回的文件大小无效 [%s]", ForReport(reply, {}).c_str()),
        kStatusError);
    return -1;
  }
  int64_t size = -1;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), size);
  if (error == std::errc::result_out_of_range) size = int64_t{INT32_MAX} + 1;
  if (size > INT32_MAX) {
    // Sizes are 32-bit in the engine; a larger file must not wrap.
    Say(connection, kCreateFileError, kStatusError);
    return -1;
  }
  return static_cast<int32_t>(size);
}

int FtpSetType(Connection* connection, bool binary, std::string& reply, int32_t timeoutMs) {
  Say(connection, binary ? "TYPE I" : "TYPE A", kStatusReply);
  return FtpCommand(connection, binary ? "TYPE I" : "TYPE A", reply, kFtpLongReply, timeoutMs);
}

// Sends PASV and connects the data socket. A refusal, an unusable reply or a
// failed connect moves the whole task to active mode. The data connection
// goes to the control connection's peer whatever address the reply names,
// so a server cannot send the client to a third host.
int FtpEnterPassive(Connection* connection, std::string& reply, int32_t timeoutMs) {
  DownloadTask* task = connection->task;
  Say(connection, "PASV", kStatusCommand);
  int code = FtpCommand(connection, "PASV", reply, kFtpLongReply, timeoutMs);
  std::optional<FtpDataAddress> target;
  if (code == 227) target = FtpParsePassiveReply(reply);
  if (!target) {
    Say(connection, "设置数据通道错误", kStatusError);
    Say(connection, "尝试主动模式连接", kStatusError);
    SwitchToActive(task);
    return code;
  }
  std::string peer =
      SocketPeerAddress(ControlSocket(connection)).value_or(task->ftp.resolvedAddress);
  Socket* data = OpenSocket();
  int result = data ? ConnectWithTimeout(data, peer, target->port, task->connectTimeout,
                                         &task->stopFlag, kStopFlagSet)
                    : kErrUnknownSocket;
  if (result < 0) {
    CloseSocket(data);
    if (result == kErrStopped) return code;
    Say(connection, "数据通道连接失败", kStatusError);
    Say(connection, "尝试主动模式连接", kStatusError);
    SwitchToActive(task);
    return code;
  }
  ReplaceConnectionSocket(connection, SocketSlot::kData, data);
  return code;
}

// Opens the listening socket and sends PORT. Returns the PORT reply code, 0
// without a reply, -1 when the listening socket could not be prepared.
int FtpEnterActive(Connection* connection, std::string& reply, int32_t timeoutMs) {
  Socket* listener = OpenSocket();
  if (!listener) return -1;
  ReplaceConnectionSocket(connection, SocketSlot::kListen, listener);
  if (BindAndListen(listener, 1) < 0) return -1;
  int port = SocketLocalPort(listener);
  if (port < 0) return -1;
  // The address the server already reaches this side at. The host name's
  // address is often a loopback alias (127.0.1.1) or another interface that
  // the server cannot reach; it is only the fall-back.
  std::optional<std::string> local = SocketLocalAddress(ControlSocket(connection));
  if (!local || !IsDottedQuad(*local) || *local == "0.0.0.0") local = LocalHostAddress();
  if (!local || !IsDottedQuad(*local)) return -1;
  std::string command = "PORT ";
  for (char c : *local) command += c == '.' ? ',' : c;
  command += "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
  Say(connection, command, kStatusCommand);
  return FtpCommand(connection, command, reply, kFtpLongReply, timeoutMs);
}

// Prepares the data connection in the task's data mode: ready with a data
// socket in passive mode or an accepted PORT in active mode, else retry.
OpenResult OpenDataConnection(DownloadTask* task, Connection* connection, std::string& reply) {
  if (DataMode(task) == kModePassive) {
    FtpEnterPassive(connection, reply, task->receiveTimeout);
    if (DataSocket(connection)) return OpenResult::kReady;
    if (StopRequested(connection)) return OpenResult::kRetry;
  }
  int code = FtpEnterActive(connection, reply, task->connectTimeout);
  if (code == 200) return OpenResult::kReady;
  Say(connection, code == 0 ? "获得返回信息失败" : "设置主动模式失败", kStatusError);
  return OpenResult::kRetry;
}

// Sends RETR for the whole path and, in active mode, takes the server's data
// connection, accepted only from the server's own address and waited for at
// most the connect time-out. Ready once the data flows, else retry.
OpenResult Retrieve(DownloadTask* task, Connection* connection, std::string& reply) {
  const std::string& path = task->ftp.path;
  Say(connection, "RETR " + path, kStatusCommand);
  int code = FtpCommand(connection, "RETR " + path, reply, kFtpLongReply, task->receiveTimeout);
  if (code != 125 && code != 150) {
    Say(connection, "数据传送失败", kStatusError);
    return OpenResult::kRetry;
  }
  if (!DataSocket(connection)) {
    std::string server =
        SocketPeerAddress(ControlSocket(connection)).value_or(task->ftp.resolvedAddress);
    Socket* data = AcceptFrom(ListenSocket(connection), server, task->connectTimeout,
                              &task->stopFlag, kStopFlagSet);
    ReplaceConnectionSocket(connection, SocketSlot::kData, data);
    if (!data) {
      if (!StopRequested(connection)) Say(connection, "数据通道连接失败", kStatusError);
      return OpenResult::kRetry;
    }
  }
  return OpenResult::kReady;
}

// Connect, welcome, login and the transfer type: the part that the first and
// the later connections share.
OpenResult ConnectAndLogIn(DownloadTask* task, Connection* connection, std::string& reply) {
  const FtpTaskInfo& ftp = task->ftp;
  const std::string& address = ftp.resolvedAddress;
  Say(connection, Format(kConnecting, address.c_str(), ftp.port), kStatusProgress);
  int result = ConnectWithTimeout(ControlSocket(connection), address, ftp.port,
                                  task->connectTimeout, &task->stopFlag, kStopFlagSet);
  if (result == kErrStopped) return OpenResult::kFailed;
  if (result < 0) {
    Say(connection,
        Format(result == kErrConnectTimeout ? kConnectTimedOut : kConnectFailed, address.c_str(),
               ftp.port),
        kStatusError);
    return OpenResult::kRetry;
  }
  Say(connection, "连接成功, 等待欢迎消息", kStatusProgress);
  if (FtpReadReply(connection, reply, kFtpShortReply, task->connectTimeout) != 220) {
    Say(connection, "无法得到欢迎消息", kStatusError);
    return OpenResult::kRetry;
  }
  if (!FtpLogin(connection, ftp.userName, ftp.password, task->connectTimeout)) {
    Say(connection, "登录失败", kStatusError);
    return OpenResult::kRetry;
  }
  Say(connection, "登录成功", kStatusReply);
  // The type goes first: servers refuse SIZE and REST in ASCII mode, the
  // state before any TYPE.
  FtpSetType(connection, ftp.transferType == 1, reply, task->receiveTimeout);
  return OpenResult::kReady;
}

OpenResult FtpConnectFirst(Connection* connection) {
  DownloadTask* task = connection->task;
  FtpTaskInfo& ftp = task->ftp;
  std::optional<std::string> resolved =
      ResolveServer(connection, ftp.host, ftp.host, Format(kResolvingName, ftp.host.c_str()),
                    Format(kResolveFailed, ftp.host.c_str()));
  if (!resolved) return OpenResult::kFailed;
  ftp.resolvedAddress = *resolved;
  task->serverAddress = *resolved;
  task->serverPort = ftp.port;

  std::string reply;
  OpenResult result = ConnectAndLogIn(task, connection, reply);
  if (result != OpenResult::kReady) return result;

  Say(connection, "REST 100", kStatusCommand);
  int probeCode = 0;
  ftp.restartSupported = FtpProbeRest(connection, reply, task->receiveTimeout, &probeCode);
  Say(connection, ftp.restartSupported ? "站点支持断点续传" : "站点不支持断点续传", kStatusError);
  // Whatever the text said, a 350 left the server's marker at 100, and the
  // retrieval from offset 0 would begin there.
  if (probeCode == 350) {
    Say(connection, "REST 0", kStatusCommand);
    if (FtpCommand(connection, "REST 0", reply, kFtpShortReply, task->receiveTimeout) <= 0) {
      return OpenResult::kRetry;
    }
  }

  int32_t size = FtpSizeOf(connection, ftp.path, reply, task->receiveTimeout);
  ftp.remoteSize = size;
  if (size < 0) return OpenResult::kFailed;
  task->totalSize.store(size);
  return OpenResult::kReady;
}

OpenResult FtpConnectAgain(Connection* connection) {
  DownloadTask* task = connection->task;
  std::string reply;
  OpenResult result = ConnectAndLogIn(task, connection, reply);
  if (result != OpenResult::kReady) return result;
  if (!FtpProbeRest(connection, reply, task->receiveTimeout)) {
    Say(connection, "该站点不支持断点续传", kStatusError);
    return OpenResult::kFailed;
  }
  return OpenResult::kReady;
}

// What makes an open fail for good before any traffic: a path that no
// command line can carry, or text that would smuggle a second command onto
// the control connection.
bool Sendable(DownloadTask* task, Connection* connection) {
  const FtpTaskInfo& ftp = task->ftp;
  if (HasLineBreakOrNul(ftp.path)) {
    Say(connection, "文件路径含有非法字符", kStatusError);
    return false;
  }
  if (std::string_view("RETR ").size() + ftp.path.size() + 2 > kFtpCommandLimit) {
    Say(connection, "文件路径过长", kStatusError);
    return false;
  }
  if (HasLineBreakOrNul(ftp.userName) || HasLineBreakOrNul(ftp.password)) {
    Say(connection, "用户名或密码含有非法字符", kStatusError);
    return false;
  }
  // USER and PASS never take these, so every retry would fail alike.
  if (ftp.userName.size() > kCredentialLimit || ftp.password.size() > kCredentialLimit) {
    Say(connection, "用户名或密码过长", kStatusError);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- preparing

int FtpSplitCredentials(std::string_view address, std::string& userName, std::string& password,
                        std::string& host) {
  if (address.size() < 6 || AsciiLower(address[0]) != 'f' || AsciiLower(address[1]) != 't' ||
      address.substr(3, 3) != "://") {
    return 0;
  }
  std::string_view authority = address.substr(6);
  authority = authority.substr(0, authority.find('/'));
  // The host follows the last "@", as for HTTP and the port: a password
  // (and a user name, a mail address say) may hold "@" of its own.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return 0;
  std::string_view hostPart = authority.substr(at + 1);
  hostPart = hostPart.substr(0, hostPart.find(':'));
  // A host that still held the user information could never be resolved.
  host.assign(hostPart);
  // The user name ends at the first ":", the password may hold more.
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) {
    // "user@host": the password then comes from the caller's parameters.
    if (at > kFtpFieldLimit) return 0;
    userName.assign(authority.substr(0, at));
    return 0;
  }
  std::string_view user = authority.substr(0, colon);
  std::string_view pass = authority.substr(colon + 1, at - colon - 1);
  if (user.size() > kFtpFieldLimit || pass.size() > kFtpFieldLimit) return 0;
  userName.assign(user);
  password.assign(pass);
  return 1;
}

int32_t FtpChooseType(int32_t transferMode, const char* address, const char* binaryExtensions) {
  if (transferMode != 3) return transferMode;
  if (!address || !binaryExtensions) return 2;
  std::string_view text(address);
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return 2;
  return std::string_view(binaryExtensions).find(text.substr(dot)) != std::string_view::npos ? 1
                                                                                             : 2;
}

std::optional<FtpDataAddress> FtpParsePassiveReply(std::string_view reply) {
  size_t open = reply.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = reply.find(')', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  int numbers[6];
  std::string_view rest = reply.substr(open + 1, close - open - 1);
  for (int i = 0; i < 6; ++i) {
    size_t comma = rest.find(',');
    if ((i < 5) != (comma != std::string_view::npos)) return std::nullopt;
    if (!ParseSmallNumber(rest.substr(0, comma), numbers[i])) return std::nullopt;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  FtpDataAddress target;
  for (int i = 0; i < 4; ++i) {
    if (i) target.address += '.';
    target.address += std::to_string(numbers[i]);
  }
  target.port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
  if (target.port == 0) return std::nullopt;
  return target;
}

void FtpPrepareTask(DownloadTask* task, const TaskParam& param, const UrlParts& url) {
  FtpTaskInfo& ftp = task->ftp;
  std::string authority = url.authority.value_or("");
  ftp.host = authority.substr(0, authority.find(':'));
  ftp.port = url.port;
  // A path that decoding refuses as too long stays as written, and a cut
  // one stays over the command line's room: the open steps then refuse it
  // rather than fetch a file of a shorter name.
  std::optional<std::string> decoded = PercentDecode(url.path);
  ftp.path = decoded ? *decoded : url.path.value_or("/");
  if (decoded && ftp.path.size() > 1023) ftp.path.resize(1023);
  ftp.dataMode = kModePassive;
  ftp.userName = param.UserName ? param.UserName : "anonymous";
  ftp.password = param.Password ? param.Password : DefaultAnonymousPassword();
  if (ftp.userName.size() > kFtpFieldLimit) ftp.userName.resize(kFtpFieldLimit);
  if (ftp.password.size() > kFtpFieldLimit) ftp.password.resize(kFtpFieldLimit);
  if (param.Address) FtpSplitCredentials(param.Address, ftp.userName, ftp.password, ftp.host);
  ftp.transferType = FtpChooseType(param.TransferMode, param.Address, param.BinaryExtensions);
  ftp.restartSupported = 0;
  ftp.remoteSize = -1;
  ftp.uploadName = param.UploadName ? param.UploadName : "";
}

// ---------------------------------------------------------------- control lines

namespace {

// A reply may run to this many bytes and lines, and must come whole within
// one receive time-out: a server that never ends a reply, or sends it a
// byte at a time, must not hold the connection for ever.
constexpr size_t kReplyByteLimit = 16 * 1024;
constexpr int kReplyLineLimit = 256;

// The time left of `timeoutMs` since `started`; negative when it ran out. A
// negative time-out waits for ever and is given back as it is.
int64_t TimeLeft(int32_t timeoutMs, uint64_t started) {
  if (timeoutMs < 0) return timeoutMs;
  int64_t left = int64_t{timeoutMs} - static_cast<int64_t>(platform::TickMs() - started);
  return left < 0 ? -1 : left;
}

// FtpReadLine; with `started`, each receive waits only for what is left of
// the time-out since then, and -1 tells that it ran out.
int ReadLine(Connection* connection, char* buffer, int32_t capacity, int32_t timeoutMs,
             std::optional<uint64_t> started) {
  if (!buffer || capacity <= 0) return 0;
  int32_t count = 0;
  while (count < capacity - 1) {
    int64_t left = started ? TimeLeft(timeoutMs, *started) : timeoutMs;
    if (timeoutMs >= 0 && left < 0) {
      ReportSocketError(connection, kErrReceiveTimeout);
      return -1;
    }
    int result =
        ReceiveWithTimeout(ControlSocket(connection), connection, 1, 1, static_cast<int32_t>(left),
                           buffer + count, nullptr, false, nullptr);
    if (result < 0) {
      ReportSocketError(connection, result);
      break;
    }
    if (result == 0) break;  // asked to stop
    ++count;
    if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') break;
  }
  buffer[count] = '\0';
  return count;
}

}  // namespace

int FtpReadLine(Connection* connection, char* buffer, int32_t capacity, int32_t timeoutMs) {
  return ReadLine(connection, buffer, capacity, timeoutMs, std::nullopt);
}

int FtpReadReply(Connection* connection, std::string& reply, size_t capacity, int32_t timeoutMs,
                 std::string_view secret) {
  std::vector<char> line(kFtpLineCapacity);
  reply.clear();
  auto fail = [&] {
    reply.clear();
    Say(connection, "获得返回命令失败", kStatusError);
    return 0;
  };
  const uint64_t started = platform::TickMs();
  size_t bytes = 0;
  int lines = 0;
  // The next line of the reply within its bounds; 0 or less when none came.
  auto next = [&]() -> int {
    if (bytes >= kReplyByteLimit || lines >= kReplyLineLimit) {
      Say(connection, "返回信息过长", kStatusError);
      return -1;
    }
    int32_t room =
        static_cast<int32_t>(std::min<size_t>(kFtpLineCapacity, kReplyByteLimit - bytes + 1));
    int count = ReadLine(connection, line.data(), room, timeoutMs, started);
    if (count > 0) {
      bytes += static_cast<size_t>(count);
      ++lines;
    }
    return count;
  };
  for (;;) {
    int count = next();
    if (count <= 0) return fail();
    std::string_view text(line.data(), count);
    Say(connection, ForReport(text, secret), kStatusReply);
    if (!IsFinalLine(text)) continue;
    int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
    Append(reply, text, capacity);
    while (text.back() != '\n') {
      count = next();
      if (count <= 0) return fail();
      text = std::string_view(line.data(), count);
      Say(connection, ForReport(text, secret), kStatusReply);
      Append(reply, text, capacity);
    }
    return code;
  }
}

int FtpCommand(Connection* connection, std::string_view command, std::string& reply,
               size_t capacity, int32_t timeoutMs, std::string_view secret) {
  std::string line(command);
  line += "\r\n";
  size_t sent = 0;
  while (sent < line.size()) {
    int result = SendWithTimeout(ControlSocket(connection), timeoutMs,
                                 static_cast<int32_t>(line.size() - sent), line.data() + sent);
    if (result < 0) {
      reply.clear();
      return result;
    }
    if (result == 0) {
      reply.clear();
      return kErrUnknownSocket;
    }
    sent += static_cast<size_t>(result);
  }
  return FtpReadReply(connection, reply, capacity, timeoutMs, secret);
}

// ---------------------------------------------------------------- open steps

OpenResult FtpOpenFirst(DownloadTask* task, Connection* connection, int32_t wanted,
                        int32_t* furtherConnections) {
  if (furtherConnections) *furtherConnections = 0;
  CloseAll(connection);
  if (!Sendable(task, connection)) return OpenResult::kFailed;
  ReplaceConnectionSocket(connection, SocketSlot::kControl, OpenSocket());
  if (!ControlSocket(connection)) return OpenResult::kFailed;
  OpenResult result = FtpConnectFirst(connection);
  if (result != OpenResult::kReady) return result;

  std::string reply;
  result = OpenDataConnection(task, connection, reply);
  if (result == OpenResult::kReady) result = Retrieve(task, connection, reply);
  if (result != OpenResult::kReady) return result;

  int32_t segments = task->ftp.restartSupported ? std::max(1, wanted + 1) : 1;
  int32_t further = AdoptFirstSegment(task, connection, task->ftp.remoteSize, segments);
  if (furtherConnections) *furtherConnections = further;
  return OpenResult::kReady;
}

OpenResult FtpOpenSegment(DownloadTask* task, Connection* connection) {
  CloseAll(connection);
  if (!Sendable(task, connection)) return OpenResult::kFailed;
  ReplaceConnectionSocket(connection, SocketSlot::kControl, OpenSocket());
  if (!ControlSocket(connection)) return OpenResult::kFailed;
  OpenResult result = FtpConnectAgain(connection);
  if (result != OpenResult::kReady) return result;

  std::string reply;
  result = OpenDataConnection(task, connection, reply);
  if (result != OpenResult::kReady) return result;
  Segment segment = task->segments.At(connection->segmentIndex);
  int64_t offset = int64_t{segment.start} + segment.done;
  std::string rest = "REST " + std::to_string(offset);
  Say(connection, rest, kStatusCommand);
  int code = FtpCommand(connection, rest, reply, kFtpLongReply, task->receiveTimeout);
  // Without the marker the retrieval would start at byte 0 and put the
  // file's first bytes at this offset. No further segments are split off a
  // server that refused one.
  if (offset > 0 && code != 350) {
    task->noMoreSplits.store(1);
    Say(connection, "设置断点续传位置失败", kStatusError);
    return OpenResult::kRetry;
  }
  return Retrieve(task, connection, reply);
}

void FtpEndConnection(DownloadTask* task, Connection* connection, bool failedOrStopped) {
  ReplaceConnectionSocket(connection, SocketSlot::kListen, nullptr);
  ReplaceConnectionSocket(connection, SocketSlot::kData, nullptr);
  if (!failedOrStopped && ControlSocket(connection)) {
    char text[257];
    int32_t budget = 1;
    int count = ReceiveWithTimeout(ControlSocket(connection), connection, 256, 256,
                                   task->receiveTimeout, text, &budget, false, nullptr);
    if (count > 0) Say(connection, ForReport(std::string_view(text, count), {}), kStatusReply);
  }
  ReplaceConnectionSocket(connection, SocketSlot::kControl, nullptr);
}

namespace {

OpenResult OpenFirstStep(DownloadTask* task, Connection* connection, int32_t wanted, char*,
                         OpenedAnswer& answer) {
  answer = OpenedAnswer{};
  return FtpOpenFirst(task, connection, wanted, &answer.further);
}

// An FTP answer never leaves its data connection open for the next one.
OpenResult OpenSegmentStep(DownloadTask* task, Connection* connection, char*, OpenedAnswer& answer,
                           bool) {
  answer = OpenedAnswer{};
  return FtpOpenSegment(task, connection);
}

std::optional<std::string_view> RemotePath(const DownloadTask* task) {
  return task->ftp.path;
}

// Only a server that restarts a retrieval at an offset can serve a segment.
bool RestartSupported(const DownloadTask* task) {
  return task->ftp.restartSupported == 1;
}

}  // namespace

const ProtocolSteps kFtpSteps = {
    .prepare = FtpPrepareTask,
    .openFirst = OpenFirstStep,
    .openSegment = OpenSegmentStep,
    .endConnection = FtpEndConnection,
    .remotePath = RemotePath,
    .canSplit = RestartSupported,
    .segmentForNewConnection = SplitBySize,
    .validator = nullptr,
    .firstAnswerIsWholeFile = false,
};

}  // namespace dl
