// Byte helpers used everywhere in the driver (no C library in SMM).
#pragma once
#include "Uefi/BaseTypes.h"

// An 8-byte unit of memory that is also read or written as something else:
// a queue slot, a PRP list entry.
typedef UINT64 __attribute__((may_alias)) QUAD;

// Correct for every overlap of the two ranges.
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);
VOID *ZeroBytes(VOID *Buffer, UINTN Length);
VOID *FillBytes(VOID *Buffer, UINTN Length, UINT8 Value);

// Copies a small record of fixed size from memory that other processors or
// devices may rewrite (a caller's request block) into SMRAM: every byte is
// loaded exactly once, eight at a time, and the compiler barrier at the end
// keeps it from reading any field from the source again in place of the copy.
// Straight-line code: no call, no loop left at run time.
template <UINTN Size> inline void CopyRecordIn(VOID *Destination, const VOID *Source) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  constexpr UINTN kUnits = Size / sizeof(UINT64);
#pragma GCC unroll 32
  for (UINTN Index = 0; Index < kUnits; Index++) {
    UINT64 Unit;
    __builtin_memcpy(&Unit, From + Index * sizeof(UINT64), sizeof(Unit));
    __builtin_memcpy(To + Index * sizeof(UINT64), &Unit, sizeof(Unit));
  }
#pragma GCC unroll 8
  for (UINTN Index = kUnits * sizeof(UINT64); Index < Size; Index++) {
    To[Index] = From[Index];
  }
  __asm__ __volatile__("" ::: "memory");
}
