#include "updater/engine_port.h"

#include <atomic>

#include "platform/clock.h"

namespace upd {

namespace {
const EnginePort realEngine{dl::SetEngineOptions, dl::StartTask,  dl::LocalPath,
                            dl::AddConnection,    dl::DoneLength, dl::TakeSpeedSample,
                            platform::TickMs};
std::atomic<const EnginePort*> engine{&realEngine};
}  // namespace

const EnginePort& Engine() {
  return *engine.load();
}

void SetEngineForTesting(const EnginePort* port) {
  engine = port != nullptr ? port : &realEngine;
}

}  // namespace upd
