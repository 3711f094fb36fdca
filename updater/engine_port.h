// The download-engine operations the updater calls, behind one table so that
// tests can stand in for the engine and drive the event callback by hand.
#pragma once

#include <cstdint>
#include <string>

#include "download/engine.h"

namespace upd {

struct EnginePort {
  int (*SetEngineOptions)(int32_t bufferSize, int32_t retryWait, int32_t retryCount);
  int (*StartTask)(dl::Download& download, const dl::TaskParam& param);
  std::string (*LocalPath)(dl::Download& download);
  int (*AddConnection)(dl::Download& download);
  int32_t (*DoneLength)(dl::Download& download);
  int32_t (*TakeSpeedSample)(dl::Download& download);
  // The clock that speed samples are timed with (platform::TickMs).
  uint64_t (*TickMs)();
};

// The engine in use: the real one unless a test replaced it.
const EnginePort& Engine();
// Replaces the engine's operations; nullptr restores the real ones. The port
// must outlive its use.
void SetEngineForTesting(const EnginePort* port);

}  // namespace upd
