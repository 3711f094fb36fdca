#include "platform/clock.h"

#include <windows.h>

namespace platform {

uint64_t TickMs() {
  // GetTickCount64 moves in steps of the system timer (about 16 ms), too
  // coarse for a millisecond clock; the performance counter is exact.
  static const uint64_t frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return static_cast<uint64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

void SleepMs(uint32_t ms) {
  Sleep(ms);
}

LocalTime NowLocal() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

uint32_t CurrentThreadId() {
  return GetCurrentThreadId();
}

}  // namespace platform
