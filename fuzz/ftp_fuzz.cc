// FTP replies read from a scripted control connection, and the parse of a
// passive-mode reply. Input: one byte for the length of the password that
// must be masked (0 for none), the password, then the server's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/connection.h"
#include "download/ftp.h"
#include "download/task.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scripted_socket.h"

namespace {

void CheckPassive(std::string_view reply) {
  auto target = dl::FtpParsePassiveReply(reply);
  if (!target) return;
  FUZZ_CHECK(target->port != 0);
  FUZZ_CHECK(dl::IsDottedQuad(target->address) == 1);
}

bool IsAlphanumeric(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t secretLength = std::min<size_t>(static_cast<unsigned char>(all[0]) % 16, size - 1);
  std::string_view secret = all.substr(1, secretLength);
  std::string_view stream = all.substr(1 + secretLength);
  CheckPassive(stream);

  // A task whose loop "runs", so that the status texts stay in its queue
  // where they can be checked.
  dl::DownloadTask task;
  task.running = 1;
  dl::Connection connection;
  connection.task = &task;
  dl::ReplaceConnectionSocket(&connection, dl::SocketSlot::kControl, fuzz::ScriptedSocket(stream));

  // A secret of letters and digits can never be rebuilt from the mask.
  bool checkMask = !secret.empty() && IsAlphanumeric(secret);
  for (int replies = 0; replies < 64; ++replies) {
    size_t capacity = replies % 2 ? dl::kFtpShortReply : 64;
    std::string reply;
    int code = dl::FtpReadReply(&connection, reply, capacity, 1000, secret);
    FUZZ_CHECK(code >= 0 && code <= 999);
    FUZZ_CHECK(reply.size() <= capacity - 1);
    if (code == 0) break;  // none complete (or a final line "000 ", which reads the same)
    FUZZ_CHECK(reply.size() >= 4 && reply[3] == ' ');
    FUZZ_CHECK((reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0') == code);
    CheckPassive(reply);
  }

  for (;;) {
    dl::TaskCommand command = dl::TakeCommand(&task);
    if (command.code == 0) break;
    if (command.code == dl::CmdStatusMessage) {
      auto* message = reinterpret_cast<dl::StatusMessage*>(command.p);
      if (checkMask) FUZZ_CHECK(message->text.find(secret) == std::string::npos);
      delete message;
    }
  }
  dl::ReplaceConnectionSocket(&connection, dl::SocketSlot::kControl, nullptr);
  return 0;
}
