// The inside of `Socket`, for the files that build streams. Protocol steps use
// only the operations of connection.h.
//
// A Socket is one TCP descriptor carrying a byte stream. Without a layer the
// bytes go straight to the descriptor; an encrypted stream installs itself as
// the layer after the connect and from then on every read, write and
// readiness test of the connection layer goes through it, so the protocol
// steps above never notice the difference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "download/connection.h"
#include "platform/net.h"

namespace dl {

class SocketLayer {
 public:
  virtual ~SocketLayer() = default;
  // True when bytes are buffered inside the layer, so that a reader must not
  // wait for the descriptor to become readable.
  virtual bool HasBufferedInput() const = 0;
  // As platform::ReceiveSome / SendSome: bytes moved, 0 at the end of the
  // stream (read only), -1 with platform::LastSocketError() set. A layer
  // whose record is not complete yet gives -1 with kSockWouldBlock, and the
  // reader waits for the descriptor again.
  virtual int64_t Read(char* buffer, size_t length) = 0;
  virtual int64_t Write(const char* data, size_t length) = 0;
};

struct Socket {
  // Atomic because ShutdownSocket may read it from another thread while the
  // owner works on the socket; only CloseSocket changes it.
  std::atomic<platform::SocketHandle> handle{platform::kNoSocket};
  std::unique_ptr<SocketLayer> layer;
};

}  // namespace dl
