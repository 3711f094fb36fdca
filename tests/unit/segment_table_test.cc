#include "download/segment_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace dl {
namespace {

struct Range {
  int32_t start;
  int32_t length;
};

std::vector<Range> Ranges(const SegmentTable& table) {
  std::vector<Range> out;
  for (int i = 0; i < table.Count(); ++i) {
    Segment s = table.At(i);
    out.push_back({s.start, s.length});
  }
  return out;
}

struct BuildCase {
  const char* name;
  int32_t size, first, n, unit;
  std::vector<Range> expected;
};

TEST(BuildSegments, CutsTheFileAsTheTableSays) {
  const BuildCase cases[] = {
      {"three equal parts, remainder last",
       100000,
       0,
       3,
       0,
       {{0, 33333}, {33333, 33333}, {66666, 33334}}},
      {"four parts", 100000, 0, 4, 0, {{0, 25000}, {25000, 25000}, {50000, 25000}, {75000, 25000}}},
      {"below 4096 bytes one segment", 4095, 0, 5, 0, {{0, 4095}}},
      {"4096 bytes may split", 4096, 0, 2, 0, {{0, 2048}, {2048, 2048}}},
      {"packet unit, partial last packet",
       10500,
       0,
       3,
       1000,
       {{0, 3000}, {3000, 3000}, {6000, 4500}}},
      {"packet unit, whole packets",
       12000,
       0,
       4,
       1000,
       {{0, 3000}, {3000, 3000}, {6000, 3000}, {9000, 3000}}},
      {"offset start", 100000, 500, 2, 0, {{500, 50000}, {50500, 50000}}},
      {"count below one counts as one", 50000, 0, 0, 0, {{0, 50000}}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable table;
    table.Build(c.size, c.first, c.n, c.unit);
    std::vector<Range> got = Ranges(table);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.expected[i].start) << i;
      EXPECT_EQ(got[i].length, c.expected[i].length) << i;
    }
    const Range& last = got.back();
    EXPECT_EQ(last.start + last.length, c.first + c.size);
    EXPECT_EQ(table.Capacity() % 10, 0);
    EXPECT_EQ(table.FileSize(), c.size);
  }
}

TEST(SplitForNewConnection, HalvesTheWidestAndKeepsTheLargerHalf) {
  SegmentTable table;
  table.Build(1000000, 0, 1, 0);
  table.Claim(0, 7, nullptr);
  table.AddDone(0, 100000);

  int index = table.SplitForNewConnection(0, 20480);
  ASSERT_EQ(index, 1);
  Segment old = table.At(0);
  Segment added = table.At(1);
  EXPECT_EQ(old.start + old.length, 550000);
  EXPECT_EQ(added.start, 550000);
  EXPECT_EQ(added.length, 450000);
  EXPECT_EQ(added.done, 0);
  EXPECT_EQ(added.inUse, 1);
  EXPECT_EQ(added.ownerThread, 0u);
}

TEST(SplitForNewConnection, OddRemainderStaysWithTheOldSegment) {
  SegmentTable table;
  table.Build(100001, 0, 1, 0);
  table.Claim(0, 1, nullptr);
  ASSERT_EQ(table.SplitForNewConnection(0, 20480), 1);
  EXPECT_EQ(table.At(0).length, 50001);
  EXPECT_EQ(table.At(1).length, 50000);
}

TEST(SplitForNewConnection, SplitsOnlyFromTwoBuffersLeft) {
  struct Case {
    int32_t left;
    int expected;
  } cases[] = {{40959, -2}, {40960, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    SegmentTable table;
    table.Build(c.left, 0, 1, 0);
    table.Claim(0, 1, nullptr);
    EXPECT_EQ(table.SplitForNewConnection(0, 20480), c.expected);
  }
}

TEST(SplitForNewConnection, PacketUnitNeedsFivePacketsBelow4096) {
  struct Case {
    int32_t size, unit;
    int expected;
  } cases[] = {
      {17000, 1000, 1},  // 17 packets: the new segment gets 8 of them
      {4500, 1000, 1},   // 5 packets are enough
      {4000, 1000, -2},  // 4 small packets are not
      {8192, 4096, 1},   // from 4096 bytes a packet any count splits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SegmentTable table;
    table.Build(c.size, 0, 1, c.unit);
    table.Claim(0, 1, nullptr);
    int index = table.SplitForNewConnection(c.unit, 20480);
    EXPECT_EQ(index, c.expected);
    if (index > 0) {
      Segment added = table.At(index);
      EXPECT_EQ(added.length, c.unit * (((c.size + c.unit - 1) / c.unit) / 2));
      EXPECT_EQ(added.start + added.length, c.size);
    }
  }
}

TEST(SplitForNewConnection, HandsOutAFreeSegmentBeforeSplitting) {
  SegmentTable table;
  table.Build(100000, 0, 4, 0);
  table.Claim(0, 1, nullptr);
  table.Claim(1, 1, nullptr);
  table.AddDone(2, 25000);  // finished: not free
  EXPECT_EQ(table.SplitForNewConnection(0, 20480), 3);
  EXPECT_EQ(table.At(3).inUse, 1);
  EXPECT_EQ(table.Count(), 4);
}

TEST(SplitForNewConnection, WithoutTableGivesMinusOne) {
  SegmentTable table;
  EXPECT_EQ(table.SplitForNewConnection(0, 20480), -1);
  EXPECT_EQ(table.FirstFree(), -1);
  EXPECT_TRUE(table.Empty());
  EXPECT_EQ(table.SumDone(), 0);
}

TEST(SplitForNewConnection, TheEleventhSegmentGrowsTheTableByTen) {
  SegmentTable table;
  table.Build(10000000, 0, 1, 0);
  table.Claim(0, 1, nullptr);
  for (int i = 1; i < 10; ++i) ASSERT_EQ(table.SplitForNewConnection(0, 20480), i);
  EXPECT_EQ(table.Capacity(), 10);
  ASSERT_EQ(table.SplitForNewConnection(0, 20480), 10);
  EXPECT_EQ(table.Capacity(), 20);
  EXPECT_EQ(table.Count(), 11);

  // The segments still tile the file without gap or overlap.
  std::vector<Range> ranges = Ranges(table);
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  int32_t end = 0;
  for (const Range& r : ranges) {
    EXPECT_EQ(r.start, end);
    end = r.start + r.length;
  }
  EXPECT_EQ(end, 10000000);
}

TEST(SplitForNewConnection, TieGoesToTheLowestIndex) {
  SegmentTable table;
  table.Build(200000, 0, 2, 0);
  table.Claim(0, 1, nullptr);
  table.Claim(1, 1, nullptr);
  ASSERT_EQ(table.SplitForNewConnection(0, 20480), 2);
  EXPECT_EQ(table.At(2).start, 50000);
  EXPECT_EQ(table.At(0).length, 50000);
  EXPECT_EQ(table.At(1).length, 100000);
}

TEST(SegmentTable, FreeSegmentsAndDone) {
  SegmentTable table;
  table.Build(90000, 0, 3, 0);
  EXPECT_EQ(table.TakeFree(5, nullptr), 0);
  EXPECT_EQ(table.TakeFree(6, nullptr), 1);
  table.AddDone(0, 30000);
  table.AddDone(1, 1000);
  table.Release(0);
  table.Release(1);
  // Segment 0 is finished, 1 is free again with 1000 bytes done.
  EXPECT_EQ(table.FirstFree(), 1);
  EXPECT_EQ(table.SumDone(), 31000);
  Segment s = table.At(1);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.ownerThread, 0u);
  EXPECT_EQ(table.At(99).length, 0);
}

TEST(SegmentTable, FirstConnectionAdoptsSegmentZero) {
  auto* owner = reinterpret_cast<Connection*>(0x10);
  SegmentTable table;
  EXPECT_EQ(table.BuildAndAdoptFirst(100000, 4, 9, owner), 4);
  Segment first = table.At(0);
  EXPECT_EQ(first.inUse, 1);
  EXPECT_EQ(first.ownerThread, 9u);
  EXPECT_EQ(first.owner, owner);
  EXPECT_EQ(table.FirstFree(), 1);
  // A tiny file is one segment whatever was asked.
  EXPECT_EQ(table.BuildAndAdoptFirst(100, 4, 9, owner), 1);
  EXPECT_EQ(table.FirstFree(), -1);
}

// The segment at a border is taken only when nobody holds it and nothing of
// it is done; one held by another connection reports that connection.
TEST(SegmentTable, TakeFollowing) {
  auto* self = reinterpret_cast<Connection*>(0x10);
  auto* other = reinterpret_cast<Connection*>(0x20);
  SegmentTable table;
  table.Build(100000, 0, 4, 0);  // borders at 25000, 50000, 75000
  table.Claim(0, 1, self);
  table.Claim(2, 2, other);
  table.AddDone(3, 1);

  FollowingSegment free = table.TakeFollowing(25000, 1, self);
  EXPECT_EQ(free.index, 1);
  EXPECT_EQ(table.At(1).owner, self);
  EXPECT_EQ(table.At(1).ownerThread, 1u);

  FollowingSegment held = table.TakeFollowing(50000, 1, self);
  EXPECT_EQ(held.index, -1);
  EXPECT_TRUE(held.opening);
  EXPECT_EQ(held.opener, other);

  for (int32_t offset : {25000, 75000, 12345}) {  // own segment, begun, no border
    SCOPED_TRACE(offset);
    FollowingSegment none = table.TakeFollowing(offset, 1, self);
    EXPECT_EQ(none.index, -1);
    EXPECT_FALSE(none.opening);
  }
}

// A saved table is taken only when it covers the file exactly: a gap would
// leave bytes never fetched, an overlap or a done past its segment would
// claim bytes that were never written there.
TEST(SavedTable, OnlyATableThatCoversTheFileExactlyIsTaken) {
  struct Case {
    const char* name;
    int32_t size;
    std::vector<SavedSegment> saved;
    bool valid;
  };
  const Case cases[] = {
      {"in order", 1000, {{0, 400, 400}, {400, 600, 10}}, true},
      {"any order", 1000, {{400, 600, 0}, {0, 400, 7}}, true},
      {"an empty segment left by a split", 1000, {{0, 1000, 5}, {1000, 0, 0}}, true},
      {"a gap", 1000, {{0, 400, 0}, {500, 500, 0}}, false},
      {"an overlap", 1000, {{0, 500, 0}, {400, 600, 0}}, false},
      {"short of the size", 1000, {{0, 999, 0}}, false},
      {"past the size", 1000, {{0, 1001, 0}}, false},
      {"done past the length", 1000, {{0, 1000, 1001}}, false},
      {"negative done", 1000, {{0, 1000, -1}}, false},
      {"no segment", 1000, {}, false},
      {"no size", 0, {{0, 0, 0}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSavedTable(c.size, c.saved), c.valid) << c.name;
    SegmentTable table;
    table.Build(10000, 0, 2, 0);
    EXPECT_EQ(table.BuildFromSaved(c.size, c.saved), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(table.Count(), 2) << c.name << ": the old table stays";
    }
  }
}

// A table built from saved segments hands out what is missing, counts what
// is there, and saves back as it was read.
TEST(SavedTable, BuildsFromSavedSegmentsAndSnapshotsInOrder) {
  SegmentTable table;
  ASSERT_TRUE(table.BuildFromSaved(100000, {{50000, 50000, 50000}, {0, 50000, 1234}}));
  EXPECT_EQ(table.SumDone(), 51234);
  EXPECT_EQ(table.FileSize(), 100000);
  int first = table.TakeFree(7, nullptr);
  ASSERT_GE(first, 0);
  EXPECT_EQ(table.At(first).start, 0) << "the complete segment is not handed out";
  EXPECT_EQ(table.TakeFree(7, nullptr), -1);
  table.AddDone(first, 100);
  std::vector<SavedSegment> saved = table.Snapshot();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].start, 0);
  EXPECT_EQ(saved[0].done, 1334);
  EXPECT_EQ(saved[1].start, 50000);
  EXPECT_EQ(saved[1].done, 50000);
  // Complete segments merge with the one after them.
  SegmentTable split;
  ASSERT_TRUE(split.BuildFromSaved(10000, {{0, 100, 100}, {100, 100, 100}, {200, 9800, 5}}));
  std::vector<SavedSegment> one = split.Snapshot();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].length, 10000);
  EXPECT_EQ(one[0].done, 205);
  // A split of the segment in work saves as two that still cover the file.
  table.Release(first);
  table.Claim(first, 7, nullptr);
  ASSERT_GE(table.SplitForNewConnection(0, 4096), 0);
  EXPECT_TRUE(ValidSavedTable(100000, table.Snapshot()));
}

}  // namespace
}  // namespace dl
