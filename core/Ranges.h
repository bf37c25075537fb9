// Arithmetic on half-open address ranges [Address, Address + Length) whose
// bounds come from outside SMRAM. No end is ever formed: an end past 2^64
// wraps to a small number, and a test built on it would see a short range
// far from what it really covers.
#pragma once
#include "Uefi/BaseTypes.h"

// TRUE when the range's last byte lies beyond 2^64 - 1.
constexpr BOOLEAN RangeWraps(UINT64 Address, UINT64 Length) {
  return (Length != 0 && Address + (Length - 1) < Address) ? TRUE : FALSE;
}

// TRUE when two ranges share a byte. Measured as the distance from the lower
// start, so both ranges may reach the top of the address space. An empty
// range shares no byte with anything.
constexpr BOOLEAN RangesOverlap(UINT64 FirstAddress, UINT64 FirstLength, UINT64 SecondAddress, UINT64 SecondLength) {
  if (FirstLength == 0 || SecondLength == 0) {
    return FALSE;
  }
  if (FirstAddress <= SecondAddress) {
    return (SecondAddress - FirstAddress < FirstLength) ? TRUE : FALSE;
  }
  return (FirstAddress - SecondAddress < SecondLength) ? TRUE : FALSE;
}

// TRUE when [Inner, Inner + InnerLength) lies wholly inside [Outer, Outer +
// OuterLength).
constexpr BOOLEAN RangeInside(UINT64 Inner, UINT64 InnerLength, UINT64 Outer, UINT64 OuterLength) {
  return (Inner >= Outer && Inner - Outer <= OuterLength && InnerLength <= OuterLength - (Inner - Outer)) ? TRUE
                                                                                                          : FALSE;
}
