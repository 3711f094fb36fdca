// The segment table: byte ranges of the target file, their progress and their
// owners. Every function takes the table's lock for its whole step, so a
// growth of the array never meets a reader of the old one.
#include "download/task.h"

namespace dl {

namespace {

// Index of the first segment that no connection holds and that still has
// bytes to fetch. The caller holds the lock.
int FirstFreeLocked(const SegmentTable& table) {
  for (int32_t i = 0; i < table.count; ++i) {
    const Segment& s = table.slots[i];
    if (!s.inUse && s.done < s.length) return i;
  }
  return -1;
}

bool ValidIndex(const SegmentTable& table, int index) {
  return index >= 0 && index < table.count;
}

}  // namespace

void BuildSegments(SegmentTable& table, int32_t size, int32_t first, int32_t n, int32_t unit) {
  std::lock_guard<std::mutex> guard(table.lock);
  table.fileSize = size;
  table.count = 0;
  if (size < 4096 || n < 1) n = 1;
  int32_t capacity = (n + 9) / 10 * 10;
  table.slots.assign(capacity, Segment{});
  table.capacity = capacity;

  // 64-bit arithmetic: unit x ceil(size / unit) may pass 2^31 near the top
  // of the size range.
  int64_t sz = size;
  int64_t length;
  int64_t units = 0;
  if (unit <= 0) {
    length = sz / n;
  } else {
    units = (sz + unit - 1) / unit;
    length = static_cast<int64_t>(unit) * (units / n);
  }
  for (int32_t i = 0; i < n; ++i) {
    Segment& s = table.slots[i];
    s.start = static_cast<int32_t>(first + i * length);
    s.length = static_cast<int32_t>(length);
  }
  int64_t last = length;
  if (unit <= 0) {
    last += sz % n;
  } else {
    if (units % n > 0) last += static_cast<int64_t>(unit) * (units % n);
    if (sz % unit > 0) last += sz % unit - unit;
  }
  table.slots[n - 1].length = static_cast<int32_t>(last);
  table.count = n;
}

int SplitForNewConnection(SegmentTable& table, int32_t unit, int32_t bufferSize) {
  std::lock_guard<std::mutex> guard(table.lock);
  if (table.slots.empty() || table.count == 0) return -1;

  int free = FirstFreeLocked(table);
  if (free >= 0) {
    table.slots[free].inUse = 1;
    return free;
  }

  if (table.count + 1 > table.capacity) {
    int32_t grown = table.capacity + (table.count + 1) / 10 * 10;
    table.slots.resize(grown, Segment{});
    table.capacity = grown;
  }

  int widest = 0;
  int32_t widestLeft = table.slots[0].length - table.slots[0].done;
  for (int32_t i = 1; i < table.count; ++i) {
    int32_t left = table.slots[i].length - table.slots[i].done;
    if (left > widestLeft) {
      widest = i;
      widestLeft = left;
    }
  }

  int32_t newLength;
  if (unit <= 0) {
    // The old segment keeps at least one buffer's worth, so bytes already on
    // their way to its connection never land in the new segment.
    if (static_cast<int64_t>(widestLeft) < 2 * static_cast<int64_t>(bufferSize)) return -2;
    newLength = widestLeft / 2;
  } else {
    int32_t units = static_cast<int32_t>((static_cast<int64_t>(widestLeft) + unit - 1) / unit);
    if (units < 5 && unit < 4096) return -2;
    newLength = unit * (units / 2);
  }
  // A new segment with nothing in it would start a connection with no work.
  if (newLength <= 0) return -2;
  int32_t kept = widestLeft - newLength;

  Segment& old = table.slots[widest];
  old.length = old.done + kept;
  int index = table.count;
  Segment& added = table.slots[index];
  added = Segment{};
  added.start = old.start + old.done + kept;
  added.length = newLength;
  added.inUse = 1;
  ++table.count;
  return index;
}

int FirstFreeSegment(SegmentTable& table) {
  std::lock_guard<std::mutex> guard(table.lock);
  return FirstFreeLocked(table);
}

int TakeFreeSegment(SegmentTable& table, uint32_t thread, Connection* owner) {
  std::lock_guard<std::mutex> guard(table.lock);
  int index = FirstFreeLocked(table);
  if (index >= 0) {
    Segment& s = table.slots[index];
    s.inUse = 1;
    s.ownerThread = thread;
    s.owner = owner;
  }
  return index;
}

int64_t SumDone(const SegmentTable& table) {
  std::lock_guard<std::mutex> guard(table.lock);
  int64_t sum = 0;
  for (int32_t i = 0; i < table.count; ++i) sum += table.slots[i].done;
  return sum;
}

bool HasSegments(const SegmentTable& table) {
  std::lock_guard<std::mutex> guard(table.lock);
  return table.count > 0;
}

Segment SegmentAt(const SegmentTable& table, int index) {
  std::lock_guard<std::mutex> guard(table.lock);
  if (!ValidIndex(table, index)) return Segment{};
  return table.slots[index];
}

void ClaimSegment(SegmentTable& table, int index, uint32_t thread, Connection* owner) {
  std::lock_guard<std::mutex> guard(table.lock);
  if (!ValidIndex(table, index)) return;
  Segment& s = table.slots[index];
  s.inUse = 1;
  s.ownerThread = thread;
  s.owner = owner;
}

void SetSegmentOwnerThread(SegmentTable& table, int index, uint32_t thread) {
  std::lock_guard<std::mutex> guard(table.lock);
  if (ValidIndex(table, index)) table.slots[index].ownerThread = thread;
}

void AddSegmentDone(SegmentTable& table, int index, int32_t bytes) {
  std::lock_guard<std::mutex> guard(table.lock);
  if (ValidIndex(table, index)) table.slots[index].done += bytes;
}

void ReleaseSegment(SegmentTable& table, int index) {
  std::lock_guard<std::mutex> guard(table.lock);
  if (!ValidIndex(table, index)) return;
  Segment& s = table.slots[index];
  s.inUse = 0;
  s.ownerThread = 0;
  s.owner = nullptr;
}

}  // namespace dl
