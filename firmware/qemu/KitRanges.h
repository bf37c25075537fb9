// Address-range rules of the kit's buffer-validation provider. Nothing here
// calls the firmware: the platform SMM module fills the sets from SMM
// Access2, the UEFI memory map and PCI configuration space, and the host
// build tests the rules on made-up maps (tests/kit).
//
// Every range is half open, [Base, Limit), with Limit > Base. A range whose
// end would pass the top of the 64-bit address space cannot be written that
// way and is never built: an allowed one is dropped (less is allowed), a
// forbidden one marks its set broken (everything is refused).
#pragma once
#include "Uefi/BaseTypes.h"

struct KitRange {
  UINT64 Base;
  UINT64 Limit;  // exclusive
};

struct KitRangeSet {
  KitRange *Ranges;
  UINTN Capacity;
  UINTN Count;
  bool Broken;  // a forbidden range could not be stored: no range may be trusted
};

inline void KitRangeSetInit(KitRangeSet *Set, KitRange *Storage, UINTN Capacity) {
  Set->Ranges = Storage;
  Set->Capacity = Capacity;
  Set->Count = 0;
  Set->Broken = false;
}

// The end of [Address, Address + Length); false when it would lie past 2^64 - 1.
inline bool KitRangeLimit(UINT64 Address, UINT64 Length, UINT64 *Limit) {
  if (Length > ~0ULL - Address) {
    return false;
  }
  *Limit = Address + Length;
  return true;
}

constexpr UINT64 kKitPageSize = 4096;

// Byte length of Pages pages; false when it does not fit 64 bits.
inline bool KitPagesLength(UINT64 Pages, UINT64 *Length) {
  if (Pages > ~0ULL / kKitPageSize) {
    return false;
  }
  *Length = Pages * kKitPageSize;
  return true;
}

// Adds a range memory may be taken from. Ranges that touch or overlap the
// one added last are joined with it (descriptors of one map come sorted), so
// a buffer over two neighbouring descriptors is still inside one range. Only
// use the joining for ranges of one kind: joining the BARs of two devices
// would let a buffer run from one into the other. Answers false when the
// range is dropped: empty, wrapping, or no room left.
inline bool KitAddAllowed(KitRangeSet *Set, UINT64 Base, UINT64 Length, bool JoinWithLast) {
  UINT64 Limit;
  if (Length == 0 || !KitRangeLimit(Base, Length, &Limit)) {
    return false;
  }
  if (JoinWithLast && Set->Count != 0) {
    KitRange *Last = &Set->Ranges[Set->Count - 1];
    if (Base >= Last->Base && Base <= Last->Limit) {
      if (Limit > Last->Limit) {
        Last->Limit = Limit;
      }
      return true;
    }
  }
  if (Set->Count == Set->Capacity) {
    return false;
  }
  Set->Ranges[Set->Count].Base = Base;
  Set->Ranges[Set->Count].Limit = Limit;
  Set->Count++;
  return true;
}

// Adds a range nothing may touch (SMRAM). One that cannot be stored breaks
// the set, and a broken set refuses every buffer.
inline void KitAddForbidden(KitRangeSet *Set, UINT64 Base, UINT64 Length) {
  UINT64 Limit;
  if (Length == 0) {
    return;
  }
  if (!KitRangeLimit(Base, Length, &Limit) || Set->Count == Set->Capacity) {
    Set->Broken = true;
    return;
  }
  Set->Ranges[Set->Count].Base = Base;
  Set->Ranges[Set->Count].Limit = Limit;
  Set->Count++;
}

// [Address, Limit) meets a range of the set. An empty buffer still names its
// address: one at the first byte of a range is inside it.
inline bool KitOverlapsAny(const KitRangeSet *Set, UINT64 Address, UINT64 Limit) {
  for (UINTN Index = 0; Index < Set->Count; Index++) {
    const KitRange &Range = Set->Ranges[Index];
    const bool Empty = Address == Limit;
    if (Empty ? (Address >= Range.Base && Address < Range.Limit) : (Address < Range.Limit && Range.Base < Limit)) {
      return true;
    }
  }
  return false;
}

// One range of the set holds all of [Address, Limit).
inline bool KitInsideOne(const KitRangeSet *Set, UINT64 Address, UINT64 Limit) {
  for (UINTN Index = 0; Index < Set->Count; Index++) {
    if (Address >= Set->Ranges[Index].Base && Limit <= Set->Ranges[Index].Limit) {
      return true;
    }
  }
  return false;
}

// Page 0 holds the real-mode interrupt vectors and the BIOS data area. The
// platform maps it for SMM only so the legacy disk path can read the BIOS
// data area (the EBDA segment word at 0x40E); a buffer anywhere else in it is
// a null pointer of legacy code, never a buffer.
constexpr UINT64 kKitBiosDataAreaBase = 0x400;
constexpr UINT64 kKitBiosDataAreaLimit = 0x500;

inline bool KitNullPageBuffer(UINT64 Address, UINT64 Limit) {
  const bool InPageZero = Address < kKitPageSize;
  const bool InBiosDataArea =
      Address >= kKitBiosDataAreaBase && Limit <= kKitBiosDataAreaLimit && Address < kKitBiosDataAreaLimit;
  return InPageZero && !InBiosDataArea;
}

// The memory types of the UEFI memory map whose descriptors NvmeSmm's
// buffers may lie in: memory an operating system leaves alone as data, and
// that the SMM page tables keep mapped after ready-to-lock. NvmeSmm writes
// there (queue slots, the queue state, bounce copies) and has the controller
// DMA there long after boot. Not ACPI reclaim memory: it becomes ordinary
// memory of the OS once the OS has read the ACPI tables. Not runtime-services
// code: the OS keeps it, but as firmware code it calls, which a write would
// corrupt.
inline bool KitMemoryTypeKept(UINT32 Type) {
  return Type == EfiReservedMemoryType || Type == EfiACPIMemoryNVS || Type == EfiRuntimeServicesData;
}

// Memory: outside SMRAM, not a null pointer, and inside memory the SMM page
// tables map (Reachable). An empty buffer outside SMRAM touches nothing.
inline bool KitMemoryAllowed(const KitRangeSet *Smram, const KitRangeSet *Reachable, UINT64 Address, UINT64 Length) {
  UINT64 Limit;
  if (!KitRangeLimit(Address, Length, &Limit) || Smram->Broken || KitOverlapsAny(Smram, Address, Limit) ||
      KitNullPageBuffer(Address, Limit)) {
    return false;
  }
  return Length == 0 || KitInsideOne(Reachable, Address, Limit);
}

// MMIO: inside one BAR of an NVMe function, and never over SMRAM.
inline bool KitMmioAllowed(const KitRangeSet *Smram, const KitRangeSet *NvmeBars, UINT64 Address, UINT64 Length) {
  UINT64 Limit;
  if (Length == 0 || !KitRangeLimit(Address, Length, &Limit) || Smram->Broken ||
      KitOverlapsAny(Smram, Address, Limit)) {
    return false;
  }
  return KitInsideOne(NvmeBars, Address, Limit);
}

// ---- PCI memory BARs -------------------------------------------------------------
constexpr UINT32 kKitBarIoSpace = 0x1;
constexpr UINT32 kKitBarTypeMask = 0x6;
constexpr UINT32 kKitBarType64 = 0x4;
constexpr UINT32 kKitBarMemoryFlags = 0xF;

inline bool KitBarIsIo(UINT32 Low) { return (Low & kKitBarIoSpace) != 0; }
inline bool KitBarIs64(UINT32 Low) { return (Low & kKitBarTypeMask) == kKitBarType64; }

// The range a memory BAR decodes, from the value programmed (Low, High) and
// the value read back after all ones were written (SizeLow, SizeHigh; the
// high halves are 0 for a 32-bit BAR). False for a BAR that is not
// implemented, not assigned (base 0) or whose end would wrap.
inline bool KitDecodeMemoryBar(UINT32 Low, UINT32 High, UINT32 SizeLow, UINT32 SizeHigh, KitRange *Range) {
  const bool Wide = KitBarIs64(Low);
  const UINT64 Base = ((Wide ? (UINT64)High << 32 : 0) | Low) & ~(UINT64)kKitBarMemoryFlags;
  UINT64 Mask = ((Wide ? (UINT64)SizeHigh << 32 : 0xFFFFFFFF00000000ULL) | SizeLow) & ~(UINT64)kKitBarMemoryFlags;
  if ((SizeLow & ~kKitBarMemoryFlags) == 0 && (!Wide || SizeHigh == 0)) {
    return false;  // reads back as 0: no BAR here
  }
  const UINT64 Size = ~Mask + 1;
  UINT64 Limit;
  if (Base == 0 || Size == 0 || !KitRangeLimit(Base, Size, &Limit)) {
    return false;
  }
  Range->Base = Base;
  Range->Limit = Limit;
  return true;
}
