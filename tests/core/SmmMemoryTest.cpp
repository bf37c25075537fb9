// SMRAM membership, the pool services and the two guards, on a started
// driver against the simulated platform.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/BufferGuards.h"
#include "core/DriverState.h"
#include "core/Ranges.h"
#include "core/SmmMemory.h"
#include "support/PlatformFixture.h"

namespace {

using sim::Service;

class StartedDriver : public testsupport::PlatformTest {
 protected:
  void Configure(sim::PlatformConfig &config) override { config.smramRangeSizes = {0x10000, 0x4000}; }
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
    ClearMessages();
  }
};

TEST_F(StartedDriver, IsInSmramHonoursTheHalfOpenRanges) {
  for (const auto &range : Platform().SmramDescriptors()) {
    const UINT64 start = range.CpuStart;
    const UINT64 end = range.CpuStart + range.PhysicalSize;
    EXPECT_TRUE(IsInSmram(start));
    EXPECT_TRUE(IsInSmram(end - 1));
    EXPECT_EQ(IsInSmram(end), Platform().IsSmramAddress(end)) << "end is in SMRAM only if another range covers it";
    EXPECT_EQ(IsInSmram(start - 1), Platform().IsSmramAddress(start - 1));
  }
  EXPECT_FALSE(IsInSmram((UINT64)Platform().AllocateDxe(16)));
}

// Descriptors at the top of the address space: one that ends exactly at 2^64,
// and a broken one whose end wraps. Both cover up to the top and never reach
// around to low addresses.
TEST_F(StartedDriver, IsInSmramKeepsRangesAtTheTopWhole) {
  EFI_SMRAM_DESCRIPTOR *saved = gNvmeSmm.SmramRanges;
  const UINT64 savedCount = gNvmeSmm.SmramRangeCount;
  EFI_SMRAM_DESCRIPTOR top[2] = {{0, 0xFFFFFFFFFFFFF000ULL, 0x1000, 0}, {0, 0xFFFFFFFFFFFF0000ULL, 0x20000, 0}};

  const struct {
    UINT64 address;
    BOOLEAN expected;
  } cases[] = {{0xFFFFFFFFFFFFF000ULL, TRUE},
               {0xFFFFFFFFFFFFFFFFULL, TRUE},
               {0xFFFFFFFFFFFF8000ULL, TRUE},
               {0xFFFFFFFFFFFEFFFFULL, FALSE},
               {0, FALSE},
               {0x8000, FALSE}};
  gNvmeSmm.SmramRanges = top;
  gNvmeSmm.SmramRangeCount = 2;
  for (const auto &c : cases) {
    EXPECT_EQ(IsInSmram(c.address), c.expected) << std::hex << c.address;
  }
  gNvmeSmm.SmramRangeCount = 0;
  EXPECT_FALSE(IsInSmram(0xFFFFFFFFFFFFF000ULL));
  gNvmeSmm.SmramRanges = saved;
  gNvmeSmm.SmramRangeCount = savedCount;
}

TEST_F(StartedDriver, AllocateSmmPoolDrawsRuntimeDataAndAnswersNullOnFailure) {
  void *buffer = AllocateSmmPool(100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(IsInSmram((UINT64)buffer));
  EXPECT_EQ(Platform().SmmAllocateCalls().back().type, EfiRuntimeServicesData);
  EXPECT_EQ(Platform().SmmAllocateCalls().back().size, 100u);

  Platform().Control(Service::SmmAllocatePool).FailNext(2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocateSmmPool(100), nullptr);
  EXPECT_EQ(AllocateCopySmmPool(8, "12345678"), nullptr);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(StartedDriver, AllocateCopySmmPoolCopiesTheSource) {
  const char source[] = "hand-off request";
  auto *copy = static_cast<char *>(AllocateCopySmmPool(sizeof(source), source));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(Platform().IsLiveSmmAllocation(copy));
  EXPECT_STREQ(copy, source);
}

TEST_F(StartedDriver, AllocateCopySmmPoolOfZeroBytesCopiesNothing) {
  // A null source would fault if anything were read from it.
  void *copy = AllocateCopySmmPool(0, nullptr);
  const auto &call = Platform().SmmAllocateCalls().back();
  EXPECT_EQ(call.size, 0u);
  EXPECT_EQ(copy, call.result);
}

TEST_F(StartedDriver, FreeAnyPoolRoutesByAddress) {
  void *smram = AllocateSmmPool(32);
  ASSERT_NE(smram, nullptr);
  FreeAnyPool(smram);
  ASSERT_EQ(Platform().SmmFreeCalls().size(), 1u);
  EXPECT_EQ(Platform().SmmFreeCalls()[0], smram);
  EXPECT_TRUE(Platform().BsFreePoolCalls().empty());

  void *outside = Platform().AllocateDxe(32);
  FreeAnyPool(outside);
  ASSERT_EQ(Platform().BsFreePoolCalls().size(), 1u);
  EXPECT_EQ(Platform().BsFreePoolCalls()[0], outside);
  EXPECT_EQ(Platform().SmmFreeCalls().size(), 1u);

  // Whatever the services answer, nothing is reported.
  Platform().Control(Service::SmmFreePool).FailAlways(EFI_INVALID_PARAMETER);
  FreeAnyPool(AllocateSmmPool(8));
  EXPECT_TRUE(Messages().empty());
}

std::string MemoryViolation(UINT64 address, UINT64 length) {
  char text[200];
  std::snprintf(text, sizeof(text), "[NvmeSmm]: SMM buffer security violation.\n(Address=%016" PRIX64 "; Size=%X).\n",
                address, (unsigned)length);
  return text;
}

std::string MmioViolation(UINT64 address, UINT64 length) {
  char text[240];
  std::snprintf(text, sizeof(text),
                "[NvmeSmm]: SMM buffer security violation.\nBased on GCD map, MMIO Buffer(Address=%016" PRIX64
                "; Size=%X) is NOT in the region where MMIO is allowed.\n",
                address, (unsigned)length);
  return text;
}

// Overlap is measured from the lower start: ranges that reach the top of the
// address space are whole, touching ranges share nothing, and an empty range
// overlaps nothing.
TEST(Ranges, OverlapNeverFormsAnEnd) {
  constexpr UINT64 kTop = ~0ULL;
  struct {
    UINT64 a, la, b, lb;
    bool overlap;
  } cases[] = {
      {0x1000, 0x1000, 0x2000, 0x10, false},  // touching
      {0x1000, 0x1001, 0x2000, 0x10, true},
      {0x2000, 0x10, 0x1000, 0x1001, true},
      {0x1000, 0, 0x1000, 0x10, false},
      {kTop - 0xF, 0x10, kTop, 1, true},  // both reach the last byte
      {kTop - 0xF, 0x10, 0, 0x1000, false},
      {0, kTop, kTop - 1, 1, true},
      {0, kTop, kTop, 1, false},  // the last byte is not in [0, 2^64 - 1)
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RangesOverlap(c.a, c.la, c.b, c.lb), c.overlap) << std::hex << c.a << "+" << c.la << " " << c.b;
    EXPECT_EQ(RangesOverlap(c.b, c.lb, c.a, c.la), c.overlap) << "symmetric";
  }
  EXPECT_FALSE(RangeWraps(kTop - 0xF, 0x10));
  EXPECT_TRUE(RangeWraps(kTop - 0xF, 0x11));
  EXPECT_FALSE(RangeWraps(kTop, 0));
}

TEST_F(StartedDriver, RangeOverlapsSmramCoversEveryDescriptorAndWraps) {
  for (const auto &range : Platform().SmramDescriptors()) {
    const UINT64 start = range.CpuStart, end = range.CpuStart + range.PhysicalSize;
    EXPECT_TRUE(RangeOverlapsSmram(start - 0x10, 0x11));
    EXPECT_EQ(RangeOverlapsSmram(start - 0x10, 0x10), Platform().OverlapsSmram(start - 0x10, 0x10));
    EXPECT_TRUE(RangeOverlapsSmram(end - 1, 0x1000));
    EXPECT_TRUE(RangeOverlapsSmram(start + 8, 0));
    EXPECT_TRUE(RangeOverlapsSmram(0, ~0ULL));
  }
  EXPECT_FALSE(RangeOverlapsSmram((UINT64)Platform().AllocateDxe(64), 64));
  EXPECT_TRUE(RangeOverlapsSmram(~0ULL - 0xF, 0x20)) << "wraps past 2^64";
}

TEST_F(StartedDriver, MemoryGuardPassesOutsideSmramAndReportsRefusals) {
  const UINT64 dxe = (UINT64)Platform().AllocateDxe(256);
  EXPECT_EQ(VorValidateMemoryBuffer(dxe, 256), EFI_SUCCESS);
  EXPECT_TRUE(Messages().empty());

  const UINT64 smram = (UINT64)Platform().SmramBase(1) + 0x10;
  Platform().SetValidationRefusalStatus(EFI_SECURITY_VIOLATION);
  EXPECT_EQ(VorValidateMemoryBuffer(smram, 0x123456789ULL), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].level, 0x80000000u);
  EXPECT_EQ(Messages()[0].text, MemoryViolation(smram, 0x123456789ULL));  // the size prints its low 32 bits
}

TEST_F(StartedDriver, MmioGuardPassesInsideAWindowOnly) {
  const UINT64 bar = Platform().ReserveMmioRange(0x4000);
  EXPECT_EQ(VorValidateMmioBuffer(bar, 0x4000), EFI_SUCCESS);
  EXPECT_TRUE(Messages().empty());

  const UINT64 dxe = (UINT64)Platform().AllocateDxe(64);
  EXPECT_TRUE(EFI_ERROR(VorValidateMmioBuffer(dxe, 64)));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].text, MmioViolation(dxe, 64));
}

// Ranges whose end does not fit in 64 bits are refused by the guards
// themselves, even from a platform that would let them through.
TEST_F(StartedDriver, GuardsRefuseWrappingRangesWhateverThePlatformSays) {
  Platform().SetValidationHook([](sim::ValidationKind, uint64_t, uint64_t, EFI_STATUS) { return EFI_SUCCESS; });
  const struct {
    UINT64 address;
    UINT64 length;
  } wrapping[] = {{0xFFFFFFFFFFFFF000ULL, 0x1001},
                  {0xFFFFFFFFFFFFF000ULL, 0x1000},  // ends at 2^64, which reads as 0
                  {0x1000, 0xFFFFFFFFFFFFF000ULL},
                  {1, ~0ULL}};
  for (const auto &w : wrapping) {
    SCOPED_TRACE(testing::Message() << std::hex << w.address << " + " << w.length);
    ClearMessages();
    EXPECT_EQ(VorValidateMemoryBuffer(w.address, w.length), EFI_ACCESS_DENIED);
    EXPECT_EQ(VorValidateMmioBuffer(w.address, w.length), EFI_ACCESS_DENIED);
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[0].text, MemoryViolation(w.address, w.length));
    EXPECT_EQ(Messages()[1].text, MmioViolation(w.address, w.length));
  }
  EXPECT_TRUE(Platform().ValidationCalls().empty());
  // The last byte below the top is still an ordinary range.
  EXPECT_EQ(VorValidateMemoryBuffer(0xFFFFFFFFFFFFF000ULL, 0xFFF), EFI_SUCCESS);
}

// An empty range overlaps nothing, yet its address is used: one that starts
// in SMRAM is refused by the guards even when the platform would pass it.
// Any other empty range goes to the platform unchanged.
TEST_F(StartedDriver, ZeroLengthRangesInSmramAreRefused) {
  Platform().SetValidationHook([](sim::ValidationKind, uint64_t, uint64_t, EFI_STATUS) { return EFI_SUCCESS; });
  const UINT64 smram = (UINT64)Platform().SmramBase(0) + 0x40;
  EXPECT_EQ(VorValidateMemoryBuffer(smram, 0), EFI_ACCESS_DENIED);
  EXPECT_EQ(VorValidateMmioBuffer(smram, 0), EFI_ACCESS_DENIED);
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Messages()[0].text, MemoryViolation(smram, 0));
  EXPECT_EQ(Messages()[1].text, MmioViolation(smram, 0));
  EXPECT_TRUE(Platform().ValidationCalls().empty());

  const UINT64 dxe = (UINT64)Platform().AllocateDxe(16);
  EXPECT_EQ(VorValidateMemoryBuffer(dxe, 0), EFI_SUCCESS);
  ASSERT_EQ(Platform().ValidationCalls().size(), 1u);
  EXPECT_EQ(Platform().ValidationCalls()[0].address, dxe);
  EXPECT_EQ(Platform().ValidationCalls()[0].length, 0u);
}

TEST_F(StartedDriver, WithoutTheProtocolEveryCheckIsRefusedSilently) {
  gNvmeSmm.BufferValidation = nullptr;
  const UINT64 dxe = (UINT64)Platform().AllocateDxe(16);
  EXPECT_EQ(VorValidateMemoryBuffer(dxe, 16), EFI_ACCESS_DENIED);
  EXPECT_EQ(VorValidateMemoryBuffer(0xFFFFFFFFFFFFFFFFULL, 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(VorValidateMmioBuffer(Platform().ReserveMmioRange(0x1000), 4), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(Platform().ValidationCalls().empty());
}

}  // namespace
