// The segment table: the byte ranges of the target file, their progress and
// the connections that hold them.
//
// The task loop splits and grows the table while connection threads read
// borders and add to what is done, so the state is private and every
// operation takes the table's lock for its whole step: a growth of the array
// never meets a reader of the old one, and no caller keeps a pointer into it.
// Segments are handed out by value.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace dl {

struct Connection;

struct Segment {
  int32_t inUse = 0;
  uint32_t ownerThread = 0;
  int32_t start = 0;
  int32_t length = 0;
  int32_t done = 0;
  Connection* owner = nullptr;
};

// One segment as it is saved to continue a download later: the bytes
// [start, start + done) are in the file for certain.
struct SavedSegment {
  int32_t start = 0;
  int32_t length = 0;
  int32_t done = 0;
};

// The most segments a saved table may hold.
inline constexpr size_t kMaxSavedSegments = 1024;

// Whether `saved` can be the table of a file of `size` bytes: 1 to
// kMaxSavedSegments segments that, in the order of their starts, cover the file
// from 0 to `size` without gap or overlap, each with 0 to its length done.
bool ValidSavedTable(int32_t size, const std::vector<SavedSegment>& saved);

// What TakeFollowing found at a segment border.
struct FollowingSegment {
  // The segment taken, or -1.
  int index = -1;
  // Nothing taken because another connection holds the segment but has not
  // written to it yet; `opener` is that connection.
  bool opening = false;
  Connection* opener = nullptr;
};

class SegmentTable {
 public:
  // Cuts `size` bytes from offset `first` into `n` segments (one below 4096
  // bytes or for n < 1); with a `unit` the borders fall on whole units. Any
  // earlier table is dropped.
  void Build(int32_t size, int32_t first, int32_t n, int32_t unit) EXCLUDES(lock_);
  // The first connection's table: Build(size, 0, n, 0) with segment 0 held by
  // `owner` on `thread`, in one step. Gives the number of segments built,
  // which is fewer than asked for a tiny file.
  int32_t BuildAndAdoptFirst(int32_t size, int32_t n, uint32_t thread, Connection* owner)
      EXCLUDES(lock_);

  // The table of a download continued from `saved` (ValidSavedTable), ordered
  // by start, nobody holding a segment. False, and the table unchanged, when
  // `saved` is not valid.
  bool BuildFromSaved(int32_t size, const std::vector<SavedSegment>& saved) EXCLUDES(lock_);
  // Every segment's start, length and done, ordered by start, taken in one
  // step: what a saved table records. A complete segment is merged with the
  // one that follows it.
  std::vector<SavedSegment> Snapshot() const EXCLUDES(lock_);

  // Work for a new connection: the first free segment, else the far half of
  // the segment with the most bytes left, marked in use. The index, -1
  // without a table, -2 when nothing is worth splitting.
  int SplitForNewConnection(int32_t unit, int32_t bufferSize) EXCLUDES(lock_);
  // The first segment that nobody holds and that still has bytes to fetch, or -1.
  int FirstFree() const EXCLUDES(lock_);
  // FirstFree and Claim in one step, so that two connections that finish at
  // the same moment never take the same segment: index or -1.
  int TakeFree(uint32_t thread, Connection* owner) EXCLUDES(lock_);
  // The segment that begins at `offset` and has nothing done yet, taken for
  // `owner` when nobody holds it; see FollowingSegment for the other outcome.
  FollowingSegment TakeFollowing(int32_t offset, uint32_t thread, Connection* owner)
      EXCLUDES(lock_);

  // Marks the segment in use by `thread` and `owner`.
  void Claim(int index, uint32_t thread, Connection* owner) EXCLUDES(lock_);
  void SetOwnerThread(int index, uint32_t thread) EXCLUDES(lock_);
  void AddDone(int index, int32_t bytes) EXCLUDES(lock_);
  // Clears in use, owner thread and owner connection.
  void Release(int index) EXCLUDES(lock_);

  // A copy of the segment at `index` (a zeroed Segment when out of range).
  Segment At(int index) const EXCLUDES(lock_);
  int32_t Count() const EXCLUDES(lock_);
  bool Empty() const EXCLUDES(lock_) { return Count() == 0; }
  int64_t SumDone() const EXCLUDES(lock_);
  // Slots allocated (a multiple of ten) and the size the table was built for.
  int32_t Capacity() const EXCLUDES(lock_);
  int32_t FileSize() const EXCLUDES(lock_);

 private:
  int FirstFreeLocked() const REQUIRES(lock_);
  bool ValidIndex(int index) const REQUIRES(lock_) { return index >= 0 && index < count_; }
  void BuildLocked(int32_t size, int32_t first, int32_t n, int32_t unit) REQUIRES(lock_);

  mutable platform::Mutex lock_;
  int32_t count_ GUARDED_BY(lock_) = 0;
  int32_t fileSize_ GUARDED_BY(lock_) = 0;
  std::vector<Segment> slots_ GUARDED_BY(lock_);  // size() is the capacity
};

}  // namespace dl
