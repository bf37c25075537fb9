// Host mappings are recycled from one platform to the next (a fuzz loop
// builds thousands of platforms). A platform made of recycled mappings must
// be indistinguishable, for anything the driver can observe, from one made of
// fresh mappings: same contents (zero, fill, canary), same guard pages, same
// answers from the driver's start-up. And a buffer freed while its platform
// lives stays inaccessible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "core/DriverState.h"
#include "core/ModuleEntry.h"
#include "sim/SmmPlatform.h"

namespace {

sim::PlatformConfig Config() {
  sim::PlatformConfig config;
  config.smramRangeSizes = {96 * 1024, 32 * 1024};
  return config;
}

struct Placement {
  uint64_t bytes;
  sim::DxeOptions options;
  uint8_t expect;  // every byte of a new buffer
};

std::vector<Placement> Placements() {
  std::vector<Placement> all;
  for (uint64_t bytes : {1ull, 100ull, 4096ull, 4097ull, 3 * 4096ull + 5}) {
    sim::DxeOptions end;
    all.push_back({bytes, end, 0});
    sim::DxeOptions start;
    start.flush = sim::DxeFlush::Start;
    start.align = 4096;
    all.push_back({bytes, start, 0});
    sim::DxeOptions low;
    low.below4G = true;
    low.pageOffset = 0xFF8;
    all.push_back({bytes, low, 0});
    sim::DxeOptions filled;
    filled.fill = 0x3C;
    all.push_back({bytes, filled, 0x3C});
  }
  return all;
}

bool AllBytes(const uint8_t *p, uint64_t n, uint8_t v) {
  return std::all_of(p, p + n, [v](uint8_t b) { return b == v; });
}

// What one round of a platform's life shows, and what it leaves behind.
struct Round {
  std::set<uint64_t> smramBases;
  std::vector<UINTN> allocateSizes;
  std::vector<EFI_STATUS> allocateStatuses;
  std::vector<EFI_GUID> installed;
  size_t swHandlers = 0;
};

Round LiveOneRound() {
  Round round;
  ResetDriverState();
  sim::SmmPlatform p(Config());
  for (size_t r = 0; r < p.SmramDescriptors().size(); r++)
    round.smramBases.insert(reinterpret_cast<uint64_t>(p.SmramBase(r)));

  // Everything reads as a fresh platform's does.
  EXPECT_TRUE(AllBytes(p.LowMemory(), sim::SmmPlatform::kLowMemorySize, 0));
  EXPECT_EQ(p.EbdaSegment(), 0);
  EXPECT_TRUE(p.SmramIntact());
  for (size_t r = 0; r < 2; r++) {
    EXPECT_EQ(p.SmramSize(r), r == 0 ? 96u * 1024 : 32u * 1024);
  }
  EXPECT_EQ(p.PoolStats().liveAllocations, 0u);
  const std::vector<Placement> placements = Placements();
  std::vector<uint8_t *> buffers;
  for (const Placement &pl : placements) {
    auto *b = static_cast<uint8_t *>(p.AllocateDxe(pl.bytes, pl.options));
    buffers.push_back(b);
    if (b == nullptr) {
      ADD_FAILURE() << "no buffer of " << pl.bytes << " bytes";
      continue;
    }
    EXPECT_TRUE(AllBytes(b, pl.bytes, pl.expect)) << pl.bytes << " bytes";
    EXPECT_TRUE(p.IsDxeBuffer(b, pl.bytes));
    if (pl.options.below4G) {
      EXPECT_LT(reinterpret_cast<uint64_t>(b) + pl.bytes, 1ull << 32);
    }
    if (pl.options.pageOffset) {
      EXPECT_EQ(reinterpret_cast<uint64_t>(b) % 4096, *pl.options.pageOffset);
    }
  }

  // The driver's start-up sees the same platform.
  EXPECT_EQ(ModuleEntry(p.ImageHandle(), p.SystemTable()), EFI_SUCCESS);
  for (const auto &call : p.SmmAllocateCalls()) {
    round.allocateSizes.push_back(call.size);
    round.allocateStatuses.push_back(call.status);
  }
  for (const auto &entry : p.SmmProtocolDb())
    round.installed.push_back(entry.guid);
  round.swHandlers = p.SwSmiHandlers().size();
  EXPECT_TRUE(p.SmramIntact());
  EXPECT_TRUE(p.Violations().empty());

  // Dirty everything the next platform could inherit: buffers (freed and
  // live), low memory, and SMRAM itself.
  for (size_t i = 0; i < buffers.size(); i++) {
    const Placement &pl = placements[i];
    if (buffers[i] == nullptr)
      continue;
    std::memset(buffers[i], 0x5A, pl.bytes);
    if (i % 2 == 0)
      p.FreeDxe(buffers[i]);
  }
  std::memset(p.LowMemory(), 0x5A, sim::SmmPlatform::kLowMemorySize);
  for (size_t r = 0; r < 2; r++)
    std::memset(p.SmramBase(r), 0x5A, p.SmramSize(r));
  ResetDriverState();
  return round;
}

TEST(MappingReuseTest, APlatformOfRecycledMappingsLooksFresh) {
  const Round first = LiveOneRound();
  const Round second = LiveOneRound();
  // The second platform really is made of the first one's mappings.
  std::vector<uint64_t> shared;
  std::set_intersection(first.smramBases.begin(), first.smramBases.end(), second.smramBases.begin(),
                        second.smramBases.end(), std::back_inserter(shared));
  EXPECT_FALSE(shared.empty());
  EXPECT_EQ(first.allocateSizes, second.allocateSizes);
  EXPECT_EQ(first.allocateStatuses, second.allocateStatuses);
  ASSERT_EQ(first.installed.size(), second.installed.size());
  for (size_t i = 0; i < first.installed.size(); i++)
    EXPECT_TRUE(VorGuidEqual(first.installed[i], second.installed[i]));
  EXPECT_EQ(first.swHandlers, second.swHandlers);
}

using MappingReuseDeathTest = ::testing::Test;

TEST_F(MappingReuseDeathTest, RecycledBuffersKeepTheirGuardPages) {
  (void)LiveOneRound();  // leaves mappings of every placement in the pool
  sim::SmmPlatform p(Config());
  auto *end = static_cast<volatile uint8_t *>(p.AllocateDxe(100));
  sim::DxeOptions start;
  start.flush = sim::DxeFlush::Start;
  auto *front = static_cast<volatile uint8_t *>(p.AllocateDxe(100, start));
  end[99] = 1;
  front[0] = 1;
  EXPECT_DEATH(end[100] = 1, "");
  EXPECT_DEATH((void)front[-1], "");
}

TEST_F(MappingReuseDeathTest, AFreedBufferFaultsWhileItsPlatformLives) {
  (void)LiveOneRound();
  sim::SmmPlatform p(Config());
  auto *b = static_cast<volatile uint8_t *>(p.AllocateDxe(100));
  b[0] = 1;
  p.FreeDxe(const_cast<uint8_t *>(b));
  // Buffers of the same shape that come after never take its place.
  for (int i = 0; i < 8; i++) {
    auto *other = static_cast<volatile uint8_t *>(p.AllocateDxe(100));
    EXPECT_NE(other, b);
    EXPECT_EQ(other[0], 0);
  }
  EXPECT_DEATH((void)b[0], "");
  EXPECT_DEATH(b[99] = 1, "");
}

}  // namespace

namespace {

// Two SMRAM ranges may be neighbours in the host address space (a split
// TSEG; and the kernel often maps two ranges so); they are still two
// descriptors, and no pool allocation may straddle them.
TEST(SmramRangesTest, NoAllocationStraddlesNeighbouringRanges) {
  for (bool contiguous : {true, false}) {
    sim::PlatformConfig config = Config();
    config.smramRangeSizes = {32 * 1024, 96 * 1024};
    config.smramContiguous = contiguous;
    sim::SmmPlatform p(config);
    const uint64_t b0 = reinterpret_cast<uint64_t>(p.SmramBase(0)), b1 = reinterpret_cast<uint64_t>(p.SmramBase(1));
    if (contiguous) {
      ASSERT_EQ(b0 + p.SmramSize(0), b1);
    }
    EFI_SMM_SYSTEM_TABLE2 *smst = p.Smst();
    // Fill both ranges with small blocks, free them all (the free runs
    // merge), then ask for blocks larger than the smaller range.
    std::vector<void *> blocks;
    for (;;) {
      void *b = nullptr;
      if (smst->SmmAllocatePool(EfiRuntimeServicesData, 1000, &b) != EFI_SUCCESS)
        break;
      blocks.push_back(b);
    }
    for (void *b : blocks)
      EXPECT_EQ(smst->SmmFreePool(b), EFI_SUCCESS);
    std::vector<void *> large;
    for (;;) {
      void *b = nullptr;
      if (smst->SmmAllocatePool(EfiRuntimeServicesData, 20 * 1024, &b) != EFI_SUCCESS)
        break;
      std::memset(b, 0x11, 20 * 1024);  // the driver writes all it asked for
      large.push_back(b);
    }
    EXPECT_FALSE(large.empty());
    for (void *b : large) {
      const uint64_t a = reinterpret_cast<uint64_t>(b);
      const bool in0 = a >= b0 && a + 20 * 1024 <= b0 + p.SmramSize(0);
      const bool in1 = a >= b1 && a + 20 * 1024 <= b1 + p.SmramSize(1);
      EXPECT_TRUE(in0 || in1) << "allocation at " << b << " straddles the ranges";
    }
    EXPECT_TRUE(p.SmramIntact());
    for (void *b : large)
      EXPECT_EQ(smst->SmmFreePool(b), EFI_SUCCESS);
  }
}

}  // namespace
