// The segment table. Every operation holds the lock for its whole step.
#include "download/segment_table.h"

#include <algorithm>

namespace dl {

void SegmentTable::BuildLocked(int32_t size, int32_t first, int32_t n, int32_t unit) {
  fileSize_ = size;
  count_ = 0;
  if (size < 4096 || n < 1) n = 1;
  int32_t capacity = (n + 9) / 10 * 10;
  slots_.assign(static_cast<size_t>(capacity), Segment{});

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
    Segment& s = slots_[static_cast<size_t>(i)];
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
  slots_[static_cast<size_t>(n - 1)].length = static_cast<int32_t>(last);
  count_ = n;
}

void SegmentTable::Build(int32_t size, int32_t first, int32_t n, int32_t unit) {
  platform::MutexLock guard(lock_);
  BuildLocked(size, first, n, unit);
}

int32_t SegmentTable::BuildAndAdoptFirst(int32_t size, int32_t n, uint32_t thread,
                                         Connection* owner) {
  platform::MutexLock guard(lock_);
  BuildLocked(size, 0, n, 0);
  Segment& s = slots_[0];
  s.inUse = 1;
  s.ownerThread = thread;
  s.owner = owner;
  return count_;
}

namespace {

std::vector<SavedSegment> ByStart(std::vector<SavedSegment> segments) {
  std::sort(segments.begin(), segments.end(),
            [](const SavedSegment& a, const SavedSegment& b) { return a.start < b.start; });
  return segments;
}

}  // namespace

bool ValidSavedTable(int32_t size, const std::vector<SavedSegment>& saved) {
  if (size <= 0 || saved.empty() || saved.size() > kMaxSavedSegments) return false;
  int64_t next = 0;
  for (const SavedSegment& s : ByStart(saved)) {
    if (s.start != next || s.length < 0 || s.done < 0 || s.done > s.length) return false;
    next = int64_t{s.start} + s.length;
  }
  return next == size;
}

bool SegmentTable::BuildFromSaved(int32_t size, const std::vector<SavedSegment>& saved) {
  if (!ValidSavedTable(size, saved)) return false;
  std::vector<SavedSegment> ordered = ByStart(saved);
  platform::MutexLock guard(lock_);
  fileSize_ = size;
  count_ = static_cast<int32_t>(ordered.size());
  slots_.assign(static_cast<size_t>((count_ + 9) / 10 * 10), Segment{});
  for (int32_t i = 0; i < count_; ++i) {
    Segment& s = slots_[static_cast<size_t>(i)];
    s.start = ordered[static_cast<size_t>(i)].start;
    s.length = ordered[static_cast<size_t>(i)].length;
    s.done = ordered[static_cast<size_t>(i)].done;
  }
  return true;
}

std::vector<SavedSegment> SegmentTable::Snapshot() const {
  std::vector<SavedSegment> out;
  {
    platform::MutexLock guard(lock_);
    out.reserve(static_cast<size_t>(count_));
    for (int32_t i = 0; i < count_; ++i) {
      const Segment& s = slots_[static_cast<size_t>(i)];
      out.push_back(SavedSegment{s.start, s.length, s.done});
    }
  }
  // A whole segment and the one after it save as one: what is done still
  // runs from the start without a gap, and a long download whose
  // connections split again and again keeps a short table.
  std::vector<SavedSegment> merged;
  for (const SavedSegment& s : ByStart(std::move(out))) {
    if (!merged.empty() && merged.back().done == merged.back().length) {
      merged.back().length += s.length;
      merged.back().done += s.done;
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

int SegmentTable::FirstFreeLocked() const {
  for (int32_t i = 0; i < count_; ++i) {
    const Segment& s = slots_[static_cast<size_t>(i)];
    if (!s.inUse && s.done < s.length) return i;
  }
  return -1;
}

int SegmentTable::SplitForNewConnection(int32_t unit, int32_t bufferSize) {
  platform::MutexLock guard(lock_);
  if (slots_.empty() || count_ == 0) return -1;

  int free = FirstFreeLocked();
  if (free >= 0) {
    slots_[static_cast<size_t>(free)].inUse = 1;
    return free;
  }

  int32_t capacity = static_cast<int32_t>(slots_.size());
  if (count_ + 1 > capacity) slots_.resize(static_cast<size_t>(capacity + (count_ + 1) / 10 * 10));

  int widest = 0;
  int32_t widestLeft = slots_[0].length - slots_[0].done;
  for (int32_t i = 1; i < count_; ++i) {
    const Segment& s = slots_[static_cast<size_t>(i)];
    int32_t left = s.length - s.done;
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

  Segment& old = slots_[static_cast<size_t>(widest)];
  old.length = old.done + kept;
  int index = count_;
  Segment& added = slots_[static_cast<size_t>(index)];
  added = Segment{};
  added.start = old.start + old.done + kept;
  added.length = newLength;
  added.inUse = 1;
  ++count_;
  return index;
}

int SegmentTable::FirstFree() const {
  platform::MutexLock guard(lock_);
  return FirstFreeLocked();
}

int SegmentTable::TakeFree(uint32_t thread, Connection* owner) {
  platform::MutexLock guard(lock_);
  int index = FirstFreeLocked();
  if (index >= 0) {
    Segment& s = slots_[static_cast<size_t>(index)];
    s.inUse = 1;
    s.ownerThread = thread;
    s.owner = owner;
  }
  return index;
}

FollowingSegment SegmentTable::TakeFollowing(int32_t offset, uint32_t thread, Connection* owner) {
  platform::MutexLock guard(lock_);
  FollowingSegment found;
  for (int32_t i = 0; i < count_; ++i) {
    Segment& s = slots_[static_cast<size_t>(i)];
    if (s.start != offset || s.length <= 0 || s.done != 0) continue;
    if (s.inUse == 0) {
      s.inUse = 1;
      s.ownerThread = thread;
      s.owner = owner;
      found.index = i;
    } else if (s.owner != owner) {
      found.opening = true;
      found.opener = s.owner;
    }
    break;
  }
  return found;
}

void SegmentTable::Claim(int index, uint32_t thread, Connection* owner) {
  platform::MutexLock guard(lock_);
  if (!ValidIndex(index)) return;
  Segment& s = slots_[static_cast<size_t>(index)];
  s.inUse = 1;
  s.ownerThread = thread;
  s.owner = owner;
}

void SegmentTable::SetOwnerThread(int index, uint32_t thread) {
  platform::MutexLock guard(lock_);
  if (ValidIndex(index)) slots_[static_cast<size_t>(index)].ownerThread = thread;
}

void SegmentTable::AddDone(int index, int32_t bytes) {
  platform::MutexLock guard(lock_);
  if (ValidIndex(index)) slots_[static_cast<size_t>(index)].done += bytes;
}

void SegmentTable::Release(int index) {
  platform::MutexLock guard(lock_);
  if (!ValidIndex(index)) return;
  Segment& s = slots_[static_cast<size_t>(index)];
  s.inUse = 0;
  s.ownerThread = 0;
  s.owner = nullptr;
}

Segment SegmentTable::At(int index) const {
  platform::MutexLock guard(lock_);
  if (!ValidIndex(index)) return Segment{};
  return slots_[static_cast<size_t>(index)];
}

int32_t SegmentTable::Count() const {
  platform::MutexLock guard(lock_);
  return count_;
}

int64_t SegmentTable::SumDone() const {
  platform::MutexLock guard(lock_);
  int64_t sum = 0;
  for (int32_t i = 0; i < count_; ++i) sum += slots_[static_cast<size_t>(i)].done;
  return sum;
}

int32_t SegmentTable::Capacity() const {
  platform::MutexLock guard(lock_);
  return static_cast<int32_t>(slots_.size());
}

int32_t SegmentTable::FileSize() const {
  platform::MutexLock guard(lock_);
  return fileSize_;
}

}  // namespace dl
