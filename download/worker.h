// Pieces of the connection worker that need no connection: the same-name
// rule for the target file and the sizing and pacing of receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dl {

// The next free name for `name` ("update.zip" -> "update(1).zip" ->
// "update(2).zip", "a(9).b.c" -> "a(10).b.c"); none after (99), or when the
// result and its terminating NUL would not fit into `room` bytes.
std::optional<std::string> NextFreeName(std::string_view name, size_t room);

// Bytes one receive may ask for: the connection's speed share under a speed
// limit, else the task's read block; never below 1 byte, so that a limit
// smaller than the connection count still makes progress.
int32_t ReceiveBase(int32_t speedLimit, int32_t speedShare, int32_t readBlockSize,
                    int32_t bufferSize);

// The first request of a transfer phase, with `buffered` carried bytes already
// in the buffer and `left` bytes from the buffer's position to the segment's end.
int32_t FirstRequest(int32_t base, int32_t bufferSize, int32_t buffered, int32_t left);

// Every later request: at most `base`, what still fits into the buffer and
// what is left of the segment after the buffered bytes.
int32_t NextRequest(int32_t base, int32_t bufferSize, int32_t buffered, int32_t left);

// Milliseconds to sleep after a receive of `bytes` that took `elapsedMs`, so
// that under a speed limit (a connection's share per second; 0 for none) the
// receive lasts as long as its bytes take at that share: a share larger than
// the buffer is reached by several receives a second, and a connection that
// cannot carry its share never waits. At most a second.
uint32_t PacingDelayMs(int32_t share, int32_t bytes, uint64_t elapsedMs);

}  // namespace dl
