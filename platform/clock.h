// Time services: a steady millisecond clock, sleeping, the local calendar time
// and the id of the calling thread.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds from an arbitrary fixed point; never goes backwards.
uint64_t TickMs();

// Blocks the calling thread for at least `ms` milliseconds.
void SleepMs(uint32_t ms);

struct LocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

// The current wall-clock time in the local time zone.
LocalTime NowLocal();

// A small number that tells the calling thread apart from the process's other
// live threads.
uint32_t CurrentThreadId();

}  // namespace platform
