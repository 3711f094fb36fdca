#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "download/task.h"

namespace dl {
namespace {

struct Range {
  int32_t start;
  int32_t length;
};

std::vector<Range> Ranges(const SegmentTable& table) {
  std::vector<Range> out;
  for (int i = 0; i < table.count; ++i) {
    Segment s = SegmentAt(table, i);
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
    BuildSegments(table, c.size, c.first, c.n, c.unit);
    std::vector<Range> got = Ranges(table);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.expected[i].start) << i;
      EXPECT_EQ(got[i].length, c.expected[i].length) << i;
    }
    const Range& last = got.back();
    EXPECT_EQ(last.start + last.length, c.first + c.size);
    EXPECT_EQ(table.capacity % 10, 0);
    EXPECT_EQ(table.fileSize, c.size);
  }
}

TEST(SplitForNewConnection, HalvesTheWidestAndKeepsTheLargerHalf) {
  SegmentTable table;
  BuildSegments(table, 1000000, 0, 1, 0);
  ClaimSegment(table, 0, 7, nullptr);
  AddSegmentDone(table, 0, 100000);

  int index = SplitForNewConnection(table, 0, 20480);
  ASSERT_EQ(index, 1);
  Segment old = SegmentAt(table, 0);
  Segment added = SegmentAt(table, 1);
  EXPECT_EQ(old.start + old.length, 550000);
  EXPECT_EQ(added.start, 550000);
  EXPECT_EQ(added.length, 450000);
  EXPECT_EQ(added.done, 0);
  EXPECT_EQ(added.inUse, 1);
  EXPECT_EQ(added.ownerThread, 0u);
}

TEST(SplitForNewConnection, OddRemainderStaysWithTheOldSegment) {
  SegmentTable table;
  BuildSegments(table, 100001, 0, 1, 0);
  ClaimSegment(table, 0, 1, nullptr);
  ASSERT_EQ(SplitForNewConnection(table, 0, 20480), 1);
  EXPECT_EQ(SegmentAt(table, 0).length, 50001);
  EXPECT_EQ(SegmentAt(table, 1).length, 50000);
}

TEST(SplitForNewConnection, SplitsOnlyFromTwoBuffersLeft) {
  struct Case {
    int32_t left;
    int expected;
  } cases[] = {{40959, -2}, {40960, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    SegmentTable table;
    BuildSegments(table, c.left, 0, 1, 0);
    ClaimSegment(table, 0, 1, nullptr);
    EXPECT_EQ(SplitForNewConnection(table, 0, 20480), c.expected);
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
    BuildSegments(table, c.size, 0, 1, c.unit);
    ClaimSegment(table, 0, 1, nullptr);
    int index = SplitForNewConnection(table, c.unit, 20480);
    EXPECT_EQ(index, c.expected);
    if (index > 0) {
      Segment added = SegmentAt(table, index);
      EXPECT_EQ(added.length, c.unit * (((c.size + c.unit - 1) / c.unit) / 2));
      EXPECT_EQ(added.start + added.length, c.size);
    }
  }
}

TEST(SplitForNewConnection, HandsOutAFreeSegmentBeforeSplitting) {
  SegmentTable table;
  BuildSegments(table, 100000, 0, 4, 0);
  ClaimSegment(table, 0, 1, nullptr);
  ClaimSegment(table, 1, 1, nullptr);
  AddSegmentDone(table, 2, 25000);  // finished: not free
  EXPECT_EQ(SplitForNewConnection(table, 0, 20480), 3);
  EXPECT_EQ(SegmentAt(table, 3).inUse, 1);
  EXPECT_EQ(table.count, 4);
}

TEST(SplitForNewConnection, WithoutTableGivesMinusOne) {
  SegmentTable table;
  EXPECT_EQ(SplitForNewConnection(table, 0, 20480), -1);
  EXPECT_EQ(FirstFreeSegment(table), -1);
  EXPECT_FALSE(HasSegments(table));
  EXPECT_EQ(SumDone(table), 0);
}

TEST(SplitForNewConnection, TheEleventhSegmentGrowsTheTableByTen) {
  SegmentTable table;
  BuildSegments(table, 10000000, 0, 1, 0);
  ClaimSegment(table, 0, 1, nullptr);
  for (int i = 1; i < 10; ++i) ASSERT_EQ(SplitForNewConnection(table, 0, 20480), i);
  EXPECT_EQ(table.capacity, 10);
  ASSERT_EQ(SplitForNewConnection(table, 0, 20480), 10);
  EXPECT_EQ(table.capacity, 20);
  EXPECT_EQ(table.count, 11);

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
  BuildSegments(table, 200000, 0, 2, 0);
  ClaimSegment(table, 0, 1, nullptr);
  ClaimSegment(table, 1, 1, nullptr);
  ASSERT_EQ(SplitForNewConnection(table, 0, 20480), 2);
  EXPECT_EQ(SegmentAt(table, 2).start, 50000);
  EXPECT_EQ(SegmentAt(table, 0).length, 50000);
  EXPECT_EQ(SegmentAt(table, 1).length, 100000);
}

TEST(SegmentTable, FreeSegmentsAndDone) {
  SegmentTable table;
  BuildSegments(table, 90000, 0, 3, 0);
  EXPECT_EQ(TakeFreeSegment(table, 5, nullptr), 0);
  EXPECT_EQ(TakeFreeSegment(table, 6, nullptr), 1);
  AddSegmentDone(table, 0, 30000);
  AddSegmentDone(table, 1, 1000);
  ReleaseSegment(table, 0);
  ReleaseSegment(table, 1);
  // Segment 0 is finished, 1 is free again with 1000 bytes done.
  EXPECT_EQ(FirstFreeSegment(table), 1);
  EXPECT_EQ(SumDone(table), 31000);
  Segment s = SegmentAt(table, 1);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.ownerThread, 0u);
  EXPECT_EQ(SegmentAt(table, 99).length, 0);
}

}  // namespace
}  // namespace dl
