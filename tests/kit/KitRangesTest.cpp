// The range rules of the QEMU kit's buffer-validation provider, on made-up
// SMRAM, memory and BAR maps: what a platform's own provider must also get
// right (no range end that wraps, nothing over SMRAM, MMIO only inside one
// NVMe BAR, memory only inside memory the SMM page tables keep mapped).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "firmware/qemu/KitRanges.h"

namespace {

constexpr UINT64 kTop = ~0ULL;

struct Sets {
  Sets() {
    KitRangeSetInit(&Smram, SmramStorage, 4);
    KitRangeSetInit(&Reachable, ReachableStorage, 8);
    KitRangeSetInit(&Bars, BarStorage, 8);
    // TSEG as q35 reports it: a reserved first page, then the rest.
    KitAddForbidden(&Smram, 0x1F000000, 0x1000);
    KitAddForbidden(&Smram, 0x1F001000, 0xFFF000);
    // Memory map descriptors (sorted): page 0, an EBDA page, two reserved
    // neighbours that join, a descriptor whose end wraps (dropped).
    KitAddAllowed(&Reachable, 0x0, 0x1000, true);
    KitAddAllowed(&Reachable, 0x9F000, 0x1000, true);
    KitAddAllowed(&Reachable, 0x1D000000, 0x1000000, true);
    KitAddAllowed(&Reachable, 0x1E000000, 0x100000, true);
    KitAddAllowed(&Reachable, kTop - 0xFFF, 0x2000, true);
    // Two NVMe BARs back to back, kept apart; another device's BAR follows them
    // in the address space but is not in the set.
    KitAddAllowed(&Bars, 0xC0000000, 0x4000, false);
    KitAddAllowed(&Bars, 0xC0004000, 0x4000, false);
  }
  KitRange SmramStorage[4], ReachableStorage[8], BarStorage[8];
  KitRangeSet Smram, Reachable, Bars;
};

struct Case {
  const char *What;
  UINT64 Address;
  UINT64 Length;
  bool Allowed;
};

TEST(KitMemoryRule, AllowsOnlyMappedMemoryOutsideSmramAndThePageZeroNull) {
  const Case kCases[] = {
      {"inside a reserved range", 0x1D100000, 0x1000, true},
      {"over two joined neighbours", 0x1DFFF000, 0x2000, true},
      {"from reserved memory into memory the page tables drop", 0x1E0FF000, 0x2000, false},
      {"memory the page tables drop", 0x2000000, 0x1000, false},
      {"inside SMRAM", 0x1F800000, 0x200, false},
      {"straddling the start of SMRAM", 0x1EFFFF00, 0x200, false},
      {"straddling the end of SMRAM", 0x1FFFFF00, 0x200, false},
      {"straddling the seam of two SMRAM ranges", 0x1F000F00, 0x200, false},
      {"empty, at the first byte of SMRAM", 0x1F000000, 0, false},
      {"empty, just past SMRAM", 0x20000000, 0, true},
      {"whose end wraps past 2^64", kTop - 0xFF, 0x200, false},
      {"ending exactly at 2^64", kTop - 0xFFF, 0x1000, false},
      {"length that alone wraps", 0x1D100000, kTop, false},
      {"in a descriptor whose end wraps", kTop - 0xFFF, 0x100, false},
      {"at page 0", 0x0, 0x200, false},
      {"the IVT entry a segment of 0 names", 0x104, 4, false},
      {"the EBDA segment word", 0x40E, 2, true},
      {"the whole BIOS data area", 0x400, 0x100, true},
      {"from the IVT into the BIOS data area", 0x3FF, 2, false},
      {"from the BIOS data area on", 0x4FF, 2, false},
      {"empty, at page 0", 0x0, 0, false},
      {"the EBDA page", 0x9F000, 0x1000, true},
  };
  Sets Maps;
  for (const Case &C : kCases) {
    EXPECT_EQ(KitMemoryAllowed(&Maps.Smram, &Maps.Reachable, C.Address, C.Length), C.Allowed) << C.What;
  }
}

TEST(KitMmioRule, AllowsOnlyOneNvmeBarAndNeverSmram) {
  const Case kCases[] = {
      {"the registers of the first BAR", 0xC0000000, 0x1008, true},
      {"the whole second BAR", 0xC0004000, 0x4000, true},
      {"straddling the end of a BAR", 0xC0003FFC, 8, false},
      {"from one NVMe BAR into the next", 0xC0003000, 0x2000, false},
      {"the device after the NVMe BARs", 0xC0008000, 0x1000, false},
      {"empty, in a BAR", 0xC0000000, 0, false},
      {"whose end wraps past 2^64", kTop - 0x7, 0x10, false},
      {"SMRAM", 0x1F000000, 0x1000, false},
  };
  Sets Maps;
  for (const Case &C : kCases) {
    EXPECT_EQ(KitMmioAllowed(&Maps.Smram, &Maps.Bars, C.Address, C.Length), C.Allowed) << C.What;
  }
  // A BAR programmed over SMRAM is still refused where it covers SMRAM.
  KitAddAllowed(&Maps.Bars, 0x1F000000, 0x4000, false);
  EXPECT_FALSE(KitMmioAllowed(&Maps.Smram, &Maps.Bars, 0x1F000000, 0x1000));
}

// An SMRAM descriptor that cannot be written as a range must not shrink
// what is refused: every check fails instead.
TEST(KitSmramSet, WrappingOrUnstoredDescriptorRefusesEverything) {
  for (int Variant = 0; Variant < 2; Variant++) {
    Sets Maps;
    if (Variant == 0) {
      KitAddForbidden(&Maps.Smram, kTop - 0xFFF, 0x2000);
    } else {
      KitAddForbidden(&Maps.Smram, 0x30000000, 0x1000);
      KitAddForbidden(&Maps.Smram, 0x31000000, 0x1000);
      KitAddForbidden(&Maps.Smram, 0x32000000, 0x1000);  // one more than the set holds
    }
    EXPECT_TRUE(Maps.Smram.Broken) << Variant;
    EXPECT_FALSE(KitMemoryAllowed(&Maps.Smram, &Maps.Reachable, 0x1D100000, 0x1000)) << Variant;
    EXPECT_FALSE(KitMmioAllowed(&Maps.Smram, &Maps.Bars, 0xC0000000, 0x1000)) << Variant;
  }
}

// Memory NvmeSmm may use at run time is memory an operating system leaves
// alone as data: reserved, ACPI NVS and runtime-services data. ACPI reclaim
// memory becomes the OS's own once it has read the tables, runtime-services
// code is firmware code the OS calls; boot-services and conventional memory
// are the OS's from the start.
TEST(KitMemoryTypes, OnlyTheTypesAnOsPreservesAsDataAreKept) {
  const struct {
    UINT32 Type;
    bool Kept;
  } kTypes[] = {
      {EfiReservedMemoryType, true},
      {EfiLoaderCode, false},
      {EfiLoaderData, false},
      {EfiBootServicesCode, false},
      {EfiBootServicesData, false},
      {EfiRuntimeServicesCode, false},
      {EfiRuntimeServicesData, true},
      {EfiConventionalMemory, false},
      {EfiUnusableMemory, false},
      {EfiACPIReclaimMemory, false},
      {EfiACPIMemoryNVS, true},
      {EfiMemoryMappedIO, false},
      {EfiMemoryMappedIOPortSpace, false},
      {EfiPalCode, false},
      {EfiPersistentMemory, false},
  };
  for (const auto &T : kTypes) {
    EXPECT_EQ(KitMemoryTypeKept(T.Type), T.Kept) << "type " << T.Type;
  }
}

// Without a memory map (it could not be read) nothing but empty buffers pass.
TEST(KitMemoryRule, EmptyMapRefusesAllMemory) {
  Sets Maps;
  KitRangeSetInit(&Maps.Reachable, Maps.ReachableStorage, 8);
  EXPECT_FALSE(KitMemoryAllowed(&Maps.Smram, &Maps.Reachable, 0x1D100000, 0x1000));
  EXPECT_FALSE(KitMemoryAllowed(&Maps.Smram, &Maps.Reachable, 0x40E, 2));
}

TEST(KitRanges, PageCountsThatOverflowAreNotRanges) {
  UINT64 Length = 0;
  EXPECT_TRUE(KitPagesLength(0x1000, &Length));
  EXPECT_EQ(Length, 0x1000000u);
  EXPECT_FALSE(KitPagesLength(1ULL << 52, &Length));
  EXPECT_TRUE(KitPagesLength((1ULL << 52) - 1, &Length));
}

TEST(KitRanges, FullAllowedSetDropsTheRangeInsteadOfWritingPastIt) {
  KitRange Storage[2];
  KitRangeSet Set;
  KitRangeSetInit(&Set, Storage, 2);
  EXPECT_TRUE(KitAddAllowed(&Set, 0x1000, 0x1000, false));
  EXPECT_TRUE(KitAddAllowed(&Set, 0x3000, 0x1000, false));
  EXPECT_FALSE(KitAddAllowed(&Set, 0x5000, 0x1000, false));
  EXPECT_EQ(Set.Count, 2u);
  EXPECT_FALSE(KitInsideOne(&Set, 0x5000, 0x6000));
  // Joining takes in a range that overlaps the last one, too.
  EXPECT_TRUE(KitAddAllowed(&Set, 0x3800, 0x1000, true));
  EXPECT_TRUE(KitInsideOne(&Set, 0x3000, 0x4800));
}

struct BarCase {
  const char *What;
  UINT32 Low, High, SizeLow, SizeHigh;
  bool Decoded;
  UINT64 Base, Limit;
};

TEST(KitBars, DecodesMemoryBarsAndDropsUnusableOnes) {
  const BarCase kCases[] = {
      {"32-bit, 16 KiB", 0xC0000000, 0, 0xFFFFC000, 0, true, 0xC0000000, 0xC0004000},
      {"64-bit above 4 GiB, 16 KiB", 0x00004004, 0x8, 0xFFFFC004, 0xFFFFFFFF, true, 0x800004000, 0x800008000},
      {"64-bit, 8 GiB", 0x0000000C, 0x10, 0x0000000C, 0xFFFFFFFE, true, 0x1000000000, 0x1200000000},
      {"prefetchable 32-bit, flags kept out", 0xD0000008, 0, 0xFFF00008, 0, true, 0xD0000000, 0xD0100000},
      {"not implemented", 0, 0, 0, 0, false, 0, 0},
      {"not assigned", 0x00000004, 0, 0xFFFFC004, 0xFFFFFFFF, false, 0, 0},
      {"64-bit whose end wraps", 0xFFFFC004, 0xFFFFFFFF, 0xFFFF8004, 0xFFFFFFFF, false, 0, 0},
  };
  for (const BarCase &C : kCases) {
    KitRange Range = {0, 0};
    ASSERT_EQ(KitDecodeMemoryBar(C.Low, C.High, C.SizeLow, C.SizeHigh, &Range), C.Decoded) << C.What;
    if (C.Decoded) {
      EXPECT_EQ(Range.Base, C.Base) << C.What;
      EXPECT_EQ(Range.Limit, C.Limit) << C.What;
    }
  }
  EXPECT_TRUE(KitBarIsIo(0xC001));
  EXPECT_FALSE(KitBarIs64(0xC0000000));
}

}  // namespace
