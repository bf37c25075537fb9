// The byte helpers against memmove/memset as the reference: every length up
// to past the string-move thresholds, every alignment of both ends, overlap
// in both directions, and source/destination distances on either side of the
// page-offset window in which the copy avoids the string move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/Bytes.h"

namespace {

constexpr size_t kPage = 4096;

// Page-aligned bytes with a pattern that differs at every offset of a block.
struct Arena {
  explicit Arena(size_t pages) : storage((pages + 1) * kPage) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
    start = storage.data() + ((kPage - base % kPage) % kPage);
    for (size_t i = 0; i < pages * kPage; i++)
      start[i] = (UINT8)(i * 7 + i / 251 + 1);
  }
  std::vector<UINT8> storage;
  UINT8 *start;
};

// Source and destination in separate pages, at every offset 0..15 of each:
// a destination one page up plus 1..15 bytes above the source's offset is in
// the window the string move is slow in, the other offsets are not.
TEST(CopyBytes, MatchesTheSourceForEveryLengthAndAlignment) {
  constexpr size_t kLongest = 600, kWindow = 16 + 16 + kLongest + 16;
  for (size_t distance : {kPage, 2 * kPage + kPage / 2}) {
    Arena arena(4);
    const UINT8 *source = arena.start;
    UINT8 *window = arena.start + distance - 16;
    std::vector<UINT8> expected(kWindow);
    for (size_t length = 0; length <= kLongest; length++) {
      for (size_t from = 0; from < 16; from++) {
        for (size_t to = 0; to < 16; to++) {
          std::memset(window, 0xEE, kWindow);
          std::fill(expected.begin(), expected.end(), (UINT8)0xEE);
          std::memcpy(expected.data() + 16 + to, source + from, length);
          UINT8 *destination = window + 16 + to;
          ASSERT_EQ(CopyBytes(destination, source + from, length), destination);
          ASSERT_EQ(0, std::memcmp(window, expected.data(), kWindow))
              << "distance " << distance << " length " << length << " source offset " << from << " destination offset "
              << to;
        }
      }
    }
  }
}

TEST(CopyBytes, MatchesMemmoveForEveryOverlap) {
  Arena actual(1), expected(1);
  const std::vector<UINT8> start(actual.start, actual.start + kPage);
  for (long shift = -80; shift <= 80; shift++) {
    for (size_t length = 0; length <= 600; length++) {
      UINT8 *source = actual.start + 1024 + 3;
      ASSERT_EQ(CopyBytes(source + shift, source, length), source + shift);
      std::memmove(expected.start + 1024 + 3 + shift, expected.start + 1024 + 3, length);
      ASSERT_EQ(0, std::memcmp(actual.start, expected.start, kPage)) << "shift " << shift << " length " << length;
      std::memcpy(actual.start, start.data(), kPage);
      std::memcpy(expected.start, start.data(), kPage);
    }
  }
}

// Block-sized copies take the string-move path: every overlap, and lengths
// around the point where the routine switches to it.
TEST(CopyBytes, BlockSizedCopiesMatchMemmoveForEveryOverlap) {
  constexpr size_t kBig = 12288, kMiddle = 4096;
  const long shifts[] = {-4096, -520, -255, -8, -1, 0, 1, 7, 8, 255, 520, 4096};
  const size_t lengths[] = {255, 256, 257, 512, 4095, 4096};
  std::vector<UINT8> start(kBig);
  for (size_t i = 0; i < kBig; i++)
    start[i] = (UINT8)(i * 7 + i / 251);
  for (long shift : shifts) {
    for (size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << "shift " << shift << " length " << length);
      std::vector<UINT8> actual = start, expected = start;
      UINT8 *source = actual.data() + kMiddle;
      EXPECT_EQ(CopyBytes(source + shift, source, length), source + shift);
      std::memmove(expected.data() + kMiddle + shift, expected.data() + kMiddle, length);
      EXPECT_EQ(actual, expected);
    }
  }
}

TEST(CopyBytes, ZeroLengthTouchesNothing) {
  UINT8 destination = 0x5A;
  EXPECT_EQ(CopyBytes(&destination, nullptr, 0), &destination);
  EXPECT_EQ(destination, 0x5A);
}

// Lengths past the point where the fill switches to the string store.
TEST(ZeroAndFillBytes, WriteExactlyTheirRangeAtAnyAlignment) {
  constexpr size_t kLongest = 2100;
  std::vector<UINT8> actual(16 + kLongest + 16), expected(actual.size());
  for (int value : {0x00, 0xA5}) {
    for (size_t length = 0; length <= kLongest; length++) {
      for (size_t start = 0; start < 16; start++) {
        std::iota(actual.begin(), actual.end(), (UINT8)1);
        expected = actual;
        UINT8 *buffer = actual.data() + start;
        ASSERT_EQ(value == 0 ? ZeroBytes(buffer, length) : FillBytes(buffer, length, (UINT8)value), buffer);
        std::memset(expected.data() + start, value, length);
        ASSERT_EQ(actual, expected) << "value " << value << " length " << length << " start " << start;
      }
    }
  }
}

}  // namespace
