// The byte helpers against memmove/memset as the reference, over the overlap
// directions and the 8-byte unit boundaries that the unit loops get wrong.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/Bytes.h"

namespace {

constexpr size_t kArena = 96;
constexpr size_t kBase = 32;

std::array<UINT8, kArena> Pattern() {
  std::array<UINT8, kArena> bytes;
  std::iota(bytes.begin(), bytes.end(), (UINT8)1);
  return bytes;
}

TEST(CopyBytes, MatchesMemmoveForEveryOverlap) {
  const int shifts[] = {-24, -9, -8, -7, -1, 0, 1, 7, 8, 9, 24};
  const size_t lengths[] = {0, 1, 7, 8, 9, 16, 23, 31};
  for (int shift : shifts) {
    for (size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << "shift " << shift << " length " << length);
      auto actual = Pattern();
      auto expected = Pattern();
      UINT8 *source = actual.data() + kBase;
      UINT8 *destination = source + shift;
      EXPECT_EQ(CopyBytes(destination, source, length), destination);
      std::memmove(expected.data() + kBase + shift, expected.data() + kBase, length);
      EXPECT_EQ(actual, expected);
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

TEST(ZeroBytes, BlockSizedRangesAreZeroedExactly) {
  for (size_t start : {0u, 3u}) {
    for (size_t length : {255u, 256u, 4099u}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
      std::vector<UINT8> actual(4200, 0xA5), expected(4200, 0xA5);
      EXPECT_EQ(ZeroBytes(actual.data() + start, length), actual.data() + start);
      std::memset(expected.data() + start, 0, length);
      EXPECT_EQ(actual, expected);
    }
  }
}

TEST(CopyBytes, ZeroLengthTouchesNothing) {
  UINT8 destination = 0x5A;
  EXPECT_EQ(CopyBytes(&destination, nullptr, 0), &destination);
  EXPECT_EQ(destination, 0x5A);
}

TEST(ZeroAndFillBytes, WriteExactlyTheirRangeAtAnyAlignment) {
  for (size_t start : {0u, 1u, 3u, 8u}) {
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 17u}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
      auto zeroed = Pattern();
      auto zeroedExpected = Pattern();
      EXPECT_EQ(ZeroBytes(zeroed.data() + start, length), zeroed.data() + start);
      std::memset(zeroedExpected.data() + start, 0, length);
      EXPECT_EQ(zeroed, zeroedExpected);

      auto filled = Pattern();
      auto filledExpected = Pattern();
      EXPECT_EQ(FillBytes(filled.data() + start, length, 0xA5), filled.data() + start);
      std::memset(filledExpected.data() + start, 0xA5, length);
      EXPECT_EQ(filled, filledExpected);
    }
  }
}

}  // namespace
