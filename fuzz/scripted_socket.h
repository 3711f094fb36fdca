// A Socket whose peer is a fixed byte string: reads hand the bytes out in
// order and then report the peer's close; writes are swallowed. No descriptor
// is ever opened, so a target runs without the network.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "download/socket_layer.h"

namespace fuzz {

class ScriptedLayer : public dl::SocketLayer {
 public:
  explicit ScriptedLayer(std::string_view bytes) : bytes_(bytes) {}
  // Always "readable": the end of the script reads as the peer's close, so
  // no wait ever reaches the (absent) descriptor.
  bool HasBufferedInput() const override { return true; }
  int64_t Read(char* buffer, size_t length) override {
    size_t n = std::min(length, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  int64_t Write(const char*, size_t length) override { return static_cast<int64_t>(length); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// Released with dl::CloseSocket.
inline dl::Socket* ScriptedSocket(std::string_view bytes) {
  auto* socket = new dl::Socket;
  socket->layer = std::make_unique<ScriptedLayer>(bytes);
  return socket;
}

}  // namespace fuzz
